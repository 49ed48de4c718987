# The library's calls into the TLS library, and the check that keeps every one of them fenced.
#
# velqor_tls_call_forms(<table> <form> <output>)
#   Writes <output>: for each row of <table> (a function of the TLS library), a macro that routes
#   its calls through `<form><&::row>::call`, a fenced form of the same function.
#
# velqor_add_tls_call_check()
#   After each build of the library's code, cmake/check_tls_calls.py reads every object of the
#   core's layers and of the binding, and fails the build (and the test velqor_tls_call_check)
#   when one calls a function of the TLS library outside the fenced forms, other than the fence's
#   own calls that core/util/tls_unfenced_calls.txt allows, or when a row of a table names a call
#   the code no longer makes. Called once, after the binding's targets.

set_property(GLOBAL PROPERTY VELQOR_TLS_CALL_FORMS "")

function(velqor_tls_call_forms table form output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} rows REGEX "^[A-Za-z_]")
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${table})
  set(macros "// Made by cmake/VelqorTlsCalls.cmake from ${shown}.\n")
  foreach(call IN LISTS rows)
    string(STRIP "${call}" call)
    string(APPEND macros "#define ${call}(...) ${form}<&::${call}>::call(__VA_ARGS__)\n")
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${macros}" @ONLY)
  string(REGEX REPLACE "^::" "" form "${form}")
  set_property(GLOBAL APPEND PROPERTY VELQOR_TLS_CALL_FORMS "${form}=${table}")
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
  set(tables "")
  foreach(spec IN LISTS forms)
    string(REGEX REPLACE "^[^=]*=" "" table "${spec}")
    list(APPEND tables ${table})
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_tls_calls.py)
  set(exceptions ${PROJECT_SOURCE_DIR}/core/util/tls_unfenced_calls.txt)
  set(check ${Python3_EXECUTABLE} ${script} --objects-from ${list} --forms ${forms}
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
