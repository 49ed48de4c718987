# One library target per layer of the core, and the check that keeps includes to the layer order.
#
# velqor_layer(<name> DIRS <dir>... [SUBFOLDERS <dir>...] [DEPS <layer>...] [LIBS <library>...]
#              [ASIO])
#   Builds velqor_<name> from every .cpp under the directories (relative to core/), less those
#   under a directory of a layer declared before it. It links the layers named in DEPS, which
#   must be declared before it: the order of the calls is the layer order. LIBS are the outside
#   libraries its sources use (linked privately). ASIO marks a layer that uses asio: only those
#   compile with the asio precompiled header, and only those may include asio. A layer without
#   sources yet is an INTERFACE target. SUBFOLDERS (relative to core/) are folders of the layer's
#   own that lie below the rest of it, low to high: a file in one includes, of its layer, only
#   the files of its folder and of the folders named before it. A folder not named there (a
#   `detail` folder of its parent's helpers) is part of the rest.
#
# velqor_folder_layer(<name> ROOT <dir> DIRS <dir>... [DEPS <layer>...] [ASIO])
#   A layer of code outside core/ that is compiled into a larger target (the folders of the
#   binding): a row of the table that the include check enforces, with no library of its own.
#   DIRS are relative to ROOT ("." is ROOT itself: the files that no row of a folder inside it
#   claims), and the files include each other relative to ROOT. DEPS and ASIO as above; the
#   order of the calls continues the layer order.
#
# velqor_layer_consumer(<name> DEPS <layer>... FILES <file>... [NO_ASIO])
#   Declares code outside core/ that must include no more than the named layers reach (a program
#   that links one layer alone), or, with NO_ASIO, that must never reach asio.
#
# velqor_add_layer_check()
#   Writes the table the include check reads and adds the check; called once, after every layer
#   and consumer.
#
# All headers are included from the repository root ("core/<dir>/...", and the binding's from
# its source root), so include directories cannot hide a higher layer's headers from a lower
# one; cmake/check_layers.py reads the #include lines instead and fails the build (and the test
# velqor_layer_check) on a wrong one.

set(VELQOR_LAYER_CHECK_STAMP ${PROJECT_BINARY_DIR}/layer_check.stamp)
set(VELQOR_LAYER_TABLE ${PROJECT_BINARY_DIR}/layers.json)

# Every member of a static archive, for the layers' own shared objects: the plain flag pair,
# which every linker driver takes (CMake's own WHOLE_ARCHIVE brackets it with --push-state, which
# the portable form's driver refuses).
set(CMAKE_LINK_LIBRARY_USING_VELQOR_WHOLE_ARCHIVE
    "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
set(CMAKE_LINK_LIBRARY_USING_VELQOR_WHOLE_ARCHIVE_SUPPORTED TRUE)

function(velqor_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "ASIO" "" "DIRS;SUBFOLDERS;DEPS;LIBS")
  set(core ${PROJECT_SOURCE_DIR}/core)
  get_property(claimed GLOBAL PROPERTY VELQOR_LAYER_DIRS)
  set(sources "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${core}/${dir}/*.cpp)
    foreach(file IN LISTS found)
      set(mine TRUE)
      foreach(other IN LISTS claimed)
        string(FIND "${file}" "${core}/${other}/" at)
        if(at EQUAL 0)
          set(mine FALSE)
        endif()
      endforeach()
      if(mine)
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()

  set(target velqor_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    # Hidden: the extension module that links the layers exports its entry point alone, not the
    # core or the asio and {fmt} code inlined into it.
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                          VISIBILITY_INLINES_HIDDEN ON)
    set(scope PUBLIC)
    add_dependencies(${target} velqor_layer_check)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} ${scope} velqor_flags fmt::fmt)
  foreach(dep IN LISTS L_DEPS)
    if(NOT TARGET velqor_${dep})
      message(FATAL_ERROR "layer ${name} links ${dep}, which is not declared before it")
    endif()
    target_link_libraries(${target} ${scope} velqor_${dep})
  endforeach()
  if(sources AND L_LIBS)
    target_link_libraries(${target} PRIVATE ${L_LIBS})
  endif()
  if(L_ASIO AND sources)
    # One precompiled asio header, built by the lowest asio layer and reused by the others
    # (they share its flags and definitions through what they link).
    get_property(pch_owner GLOBAL PROPERTY VELQOR_ASIO_PCH_OWNER)
    if(pch_owner)
      target_precompile_headers(${target} REUSE_FROM ${pch_owner})
    else()
      target_precompile_headers(${target} PRIVATE ${core}/async/asio_pch.hpp)
      set_property(GLOBAL PROPERTY VELQOR_ASIO_PCH_OWNER ${target})
    endif()
  endif()

  if(sources)
    # The layer on its own: every object of it in a shared object that may leave no symbol
    # undefined, with only what the layer links. A layer that calls into a layer above it (or
    # into anything it does not link) fails here.
    set(alone ${PROJECT_BINARY_DIR}/core/velqor_layer_alone.cpp)
    if(NOT EXISTS ${alone})
      file(WRITE ${alone} "// Empty: the layer's objects make up the shared object.\n")
    endif()
    add_library(${target}_alone SHARED ${alone})
    target_link_libraries(${target}_alone PRIVATE "$<LINK_LIBRARY:VELQOR_WHOLE_ARCHIVE,${target}>")
    target_link_options(${target}_alone PRIVATE -Wl,--no-undefined)
    set_target_properties(${target}_alone PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/core/alone)
  endif()

  foreach(dir IN LISTS L_DIRS)
    set_property(GLOBAL APPEND PROPERTY VELQOR_LAYER_DIRS ${dir})
  endforeach()
  list(TRANSFORM L_DIRS PREPEND "core/")
  list(TRANSFORM L_SUBFOLDERS PREPEND "core/")
  velqor_layer_row(${name} "${L_DIRS}" "${L_DEPS}" "${L_ASIO}" "" "${L_SUBFOLDERS}")
endfunction()

function(velqor_folder_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "ASIO" "ROOT" "DIRS;DEPS")
  get_property(declared GLOBAL PROPERTY VELQOR_LAYER_NAMES)
  foreach(dep IN LISTS L_DEPS)
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "layer ${name} links ${dep}, which is not declared before it")
    endif()
  endforeach()
  cmake_path(ABSOLUTE_PATH L_ROOT NORMALIZE OUTPUT_VARIABLE root)
  string(REGEX REPLACE "/$" "" root "${root}")
  set(dirs "")
  foreach(dir IN LISTS L_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY ${root} NORMALIZE OUTPUT_VARIABLE abs)
    string(REGEX REPLACE "/$" "" abs "${abs}")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    list(APPEND dirs ${rel})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${abs}/*.hpp ${abs}/*.cpp)
    set_property(GLOBAL APPEND PROPERTY VELQOR_LAYER_CHECKED_FILES ${found})
  endforeach()
  file(RELATIVE_PATH root_rel ${PROJECT_SOURCE_DIR} ${root})
  velqor_layer_row(${name} "${dirs}" "${L_DEPS}" "${L_ASIO}" "${root_rel}" "")
endfunction()

# One row of the table: DIRS and SUBFOLDERS relative to the repository root, INCLUDE_ROOT empty
# for the core's.
function(velqor_layer_row name dirs deps use_asio include_root subfolders)
  set_property(GLOBAL APPEND PROPERTY VELQOR_LAYER_NAMES ${name})
  list(TRANSFORM dirs PREPEND "\"")
  list(TRANSFORM dirs APPEND "\"")
  list(JOIN dirs ", " dirs_json)
  list(TRANSFORM deps PREPEND "\"")
  list(TRANSFORM deps APPEND "\"")
  list(JOIN deps ", " deps_json)
  if(use_asio)
    set(asio true)
  else()
    set(asio false)
  endif()
  list(TRANSFORM subfolders PREPEND "\"")
  list(TRANSFORM subfolders APPEND "\"")
  list(JOIN subfolders ", " subfolders_json)
  set(row "{\"name\": \"${name}\", \"dirs\": [${dirs_json}], \"deps\": [${deps_json}], ")
  string(APPEND row "\"asio\": ${asio}, \"subfolders\": [${subfolders_json}]")
  if(include_root)
    string(APPEND row ", \"include_root\": \"${include_root}\"")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELQOR_LAYER_ENTRIES "${row}}")
endfunction()

function(velqor_layer_consumer name)
  cmake_parse_arguments(PARSE_ARGV 1 C "NO_ASIO" "" "DEPS;FILES")
  set(files_json "")
  foreach(file IN LISTS C_FILES)
    cmake_path(ABSOLUTE_PATH file NORMALIZE)
    list(APPEND files_json "\"${file}\"")
    set_property(GLOBAL APPEND PROPERTY VELQOR_LAYER_CHECKED_FILES ${file})
  endforeach()
  list(JOIN files_json ", " files_json)
  set(deps_json "")
  foreach(dep IN LISTS C_DEPS)
    list(APPEND deps_json "\"${dep}\"")
  endforeach()
  list(JOIN deps_json ", " deps_json)
  if(C_NO_ASIO)
    set(asio false)
  else()
    set(asio true)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELQOR_LAYER_CONSUMERS
    "{\"name\": \"${name}\", \"files\": [${files_json}], \"deps\": [${deps_json}], \"asio\": ${asio}}")
endfunction()

function(velqor_write_layer_table)
  get_property(layers GLOBAL PROPERTY VELQOR_LAYER_ENTRIES)
  get_property(consumers GLOBAL PROPERTY VELQOR_LAYER_CONSUMERS)
  list(JOIN layers ",\n    " layers)
  list(JOIN consumers ",\n    " consumers)
  # Written only when it changes, so that reconfiguring does not rerun the check.
  file(CONFIGURE OUTPUT ${VELQOR_LAYER_TABLE} CONTENT "{
  \"root\": \"${PROJECT_SOURCE_DIR}\",
  \"layers\": [
    ${layers}
  ],
  \"consumers\": [
    ${consumers}
  ]
}
" @ONLY)
endfunction()

# The check runs before any layer compiles (every layer target depends on it); it reads every
# file of core/ and of the consumers. Called once, after every layer and consumer.
function(velqor_add_layer_check)
  velqor_write_layer_table()
  file(GLOB_RECURSE core_files CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/core/*.hpp ${PROJECT_SOURCE_DIR}/core/*.cpp)
  get_property(consumer_files GLOBAL PROPERTY VELQOR_LAYER_CHECKED_FILES)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.py)
  add_custom_command(OUTPUT ${VELQOR_LAYER_CHECK_STAMP}
    COMMAND ${Python3_EXECUTABLE} ${script} ${VELQOR_LAYER_TABLE} --stamp ${VELQOR_LAYER_CHECK_STAMP}
    DEPENDS ${script} ${VELQOR_LAYER_TABLE} ${core_files} ${consumer_files}
    COMMENT "Checking the includes against the layer order"
    VERBATIM)
  add_custom_target(velqor_layer_check ALL DEPENDS ${VELQOR_LAYER_CHECK_STAMP})
  if(VELQOR_BUILD_TESTS)
    add_test(NAME velqor_layer_check
             COMMAND ${Python3_EXECUTABLE} ${script} ${VELQOR_LAYER_TABLE})
  endif()
endfunction()
