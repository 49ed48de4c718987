# The macros of the fenced forms, and the check that keeps every call into the TLS library
# fenced (core/util/fenced_tls.hpp tells how the two work together).
#
# velqor_tls_call_forms(<table> <tag> <output> INCLUDE <include> [SOURCES <source>...])
#   Writes <output>: for each row of <table> (a path from this directory), a macro that routes the
#   row's calls through `velqor::FencedTls<velqor::<tag>, &::row>::call`. <include> is what a
#   source includes to have the macros, and <source>s the only sources they are for (none: every
#   source of the library but those of another table); the check's advice names both.
#
# velqor_add_tls_call_check()
#   After each build of the library's code, runs cmake/check_tls_calls.py over every object of
#   the core's layers and of the binding: the build fails (and the test velqor_tls_call_check)
#   on any problem it reports. Called once, after the binding's targets.

set_property(GLOBAL PROPERTY VELQOR_TLS_CALL_FORMS "")
set_property(GLOBAL PROPERTY VELQOR_TLS_CALL_TABLES "")

function(velqor_tls_call_forms table tag output)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "INCLUDE" "SOURCES")
  if(NOT arg_INCLUDE OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velqor_tls_call_forms(${table}): want <table> <tag> <output> INCLUDE "
                        "<include> [SOURCES <source>...]")
  endif()
  cmake_path(ABSOLUTE_PATH table)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows REGEX "^[A-Za-z_]")
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${table})
  set(form "velqor::FencedTls<velqor::${tag}")
  set(macros "// Made by cmake/VelqorTlsCalls.cmake from ${shown}.\n")
  foreach(call IN LISTS rows)
    string(STRIP "${call}" call)
    string(APPEND macros "#define ${call}(...) ${form}, &::${call}>::call(__VA_ARGS__)\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${macros}" @ONLY)
  # The check's sources are named from the project's root, as it names the objects.
  set(sources "")
  foreach(source IN LISTS arg_SOURCES)
    cmake_path(ABSOLUTE_PATH source)
    file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
    list(APPEND sources ${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELQOR_TLS_CALL_FORMS
               --form "${form}>" ${table} ${arg_INCLUDE} ${sources})
  set_property(GLOBAL APPEND PROPERTY VELQOR_TLS_CALL_TABLES ${table})
endfunction()

function(velqor_add_tls_call_check)
  get_target_property(layers velqor_core INTERFACE_LINK_LIBRARIES)
  set(targets "")
  foreach(target IN LISTS layers ITEMS velqor_py)
    if(TARGET ${target})
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND targets ${target})
      endif()
    endif()
  endforeach()
  set(objects "")
  foreach(target IN LISTS targets)
    # Its objects, less a precompiled header's.
    list(APPEND objects "$<FILTER:$<TARGET_OBJECTS:${target}>,INCLUDE,[.]o$>")
  endforeach()
  set(list ${PROJECT_BINARY_DIR}/tls_call_objects.txt)
  file(GENERATE OUTPUT ${list} CONTENT "$<JOIN:${objects},\n>\n")
  get_property(forms GLOBAL PROPERTY VELQOR_TLS_CALL_FORMS)
  get_property(tables GLOBAL PROPERTY VELQOR_TLS_CALL_TABLES)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_tls_calls.py)
  set(exceptions ${PROJECT_SOURCE_DIR}/core/util/tls_unfenced_calls.txt)
  set(check ${Python3_EXECUTABLE} ${script} --objects-from ${list} ${forms}
      --exceptions ${exceptions}
      --tls-libraries $<TARGET_FILE:OpenSSL::SSL> $<TARGET_FILE:OpenSSL::Crypto>)
  set(stamp ${PROJECT_BINARY_DIR}/tls_call_check.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${check}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${script} ${exceptions} ${tables} ${list} ${objects}
    COMMENT "Checking the library's calls into the TLS library against the fenced forms"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(velqor_tls_call_check ALL DEPENDS ${stamp})
  add_dependencies(velqor_tls_call_check ${targets})
  # The module is not made of code that the check refuses.
  if(TARGET velqor_ext)
    add_dependencies(velqor_ext velqor_tls_call_check)
  endif()
  # The same check as a test (tests/cpp/CMakeLists.txt adds it).
  set_property(GLOBAL PROPERTY VELQOR_TLS_CALL_CHECK "${check}")
endfunction()
