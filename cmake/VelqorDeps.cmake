# The system libraries the build needs. A missing one does not stop at the first failed search:
# all of them are named at the end, each with the Debian package that provides it (the ones
# scripts/setup installs), so one apt-get line mends the machine.
set(VELQOR_MISSING "")
set(VELQOR_MISSING_PACKAGES "")
macro(velqor_need found what package)
  if(NOT ${found})
    list(APPEND VELQOR_MISSING "  ${what} (Debian package ${package})")
    list(APPEND VELQOR_MISSING_PACKAGES ${package})
  endif()
endmacro()

# The portable form (scripts/wheel) takes OpenSSL, libcurl, nghttp2, zstd and {fmt} as the static
# archives that scripts/third-party built into VELQOR_DEPS_PREFIX, and asio's and nlohmann-json's
# headers, only from there: the module then needs of the system only the C library and the
# unwinder, and no folder of the build machine's headers is searched before the target C
# library's (DESIGN.md, "Distribution").
option(VELQOR_PORTABLE "Link the outside libraries statically from VELQOR_DEPS_PREFIX" OFF)
if(VELQOR_PORTABLE)
  if(NOT IS_DIRECTORY "${VELQOR_DEPS_PREFIX}/lib")
    message(FATAL_ERROR "VELQOR_PORTABLE needs VELQOR_DEPS_PREFIX, the prefix that "
            "scripts/third-party prints (got '${VELQOR_DEPS_PREFIX}')")
  endif()
  set(OPENSSL_ROOT_DIR ${VELQOR_DEPS_PREFIX})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(_deps_only PATHS ${VELQOR_DEPS_PREFIX} NO_DEFAULT_PATH)
  # pkg-config answers from the prefix alone, whose folder holds no shared library.
  set(ENV{PKG_CONFIG_LIBDIR} ${VELQOR_DEPS_PREFIX}/lib/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
else()
  set(_deps_only "")
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3)
velqor_need(OPENSSL_FOUND "OpenSSL 3" libssl-dev)
# The API of OpenSSL 3.0, which the code is written to: a later release (the portable form's)
# marks some of its calls deprecated, and warnings are errors in the project's own builds.
# OpenSSL's allocation and error macros name their caller's file: by its name alone, which is
# the same wherever the tree lies and whether ccache (which makes the paths under its base
# folder relative, past -ffile-prefix-map) compiles it or not (DESIGN.md, "Distribution").
if(TARGET OpenSSL::Crypto)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
               INTERFACE_COMPILE_DEFINITIONS OPENSSL_API_COMPAT=30000
               OPENSSL_FILE=__FILE_NAME__ OPENSSL_LINE=__LINE__)
endif()
if(VELQOR_PORTABLE)
  find_package(CURL CONFIG ${_deps_only})
else()
  find_package(CURL)
endif()
velqor_need(CURL_FOUND "libcurl" libcurl4-openssl-dev)
find_package(fmt QUIET ${_deps_only})
velqor_need(fmt_FOUND "{fmt}" libfmt-dev)
find_package(nlohmann_json 3 QUIET ${_deps_only})
velqor_need(nlohmann_json_FOUND "nlohmann JSON 3" nlohmann-json3-dev)
find_package(PkgConfig)
velqor_need(PKG_CONFIG_FOUND "pkg-config" pkg-config)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(NGHTTP2 IMPORTED_TARGET libnghttp2)
  pkg_check_modules(ZSTD IMPORTED_TARGET libzstd)
endif()
velqor_need(NGHTTP2_FOUND "nghttp2" libnghttp2-dev)
velqor_need(ZSTD_FOUND "zstd" libzstd-dev)
if(VELQOR_PORTABLE)
  find_path(ASIO_INCLUDE_DIR asio.hpp PATHS ${VELQOR_DEPS_PREFIX}/include NO_DEFAULT_PATH)
else()
  find_path(ASIO_INCLUDE_DIR asio.hpp)
endif()
velqor_need(ASIO_INCLUDE_DIR "asio (standalone)" libasio-dev)
if(VELQOR_BUILD_PYTHON)
  find_package(Python 3.10 COMPONENTS Interpreter Development.SABIModule)
  velqor_need(Python_Development.SABIModule_FOUND "the headers of Python 3.10 or later"
              python3-dev)
endif()
if(VELQOR_BUILD_TESTS)
  find_package(GTest)
  velqor_need(GTest_FOUND "GoogleTest and GoogleMock" "libgtest-dev libgmock-dev")
endif()
if(VELQOR_PORTABLE)
  foreach(_lib IN ITEMS ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${NGHTTP2_LINK_LIBRARIES}
                        ${ZSTD_LINK_LIBRARIES})
    if(NOT _lib MATCHES "^${VELQOR_DEPS_PREFIX}/.*[.]a$")
      message(FATAL_ERROR "VELQOR_PORTABLE: ${_lib} is not a static archive of ${VELQOR_DEPS_PREFIX}")
    endif()
  endforeach()
endif()
if(VELQOR_MISSING)
  list(JOIN VELQOR_MISSING "\n" _missing)
  list(JOIN VELQOR_MISSING_PACKAGES " " _packages)
  message(FATAL_ERROR "velqor cannot be built: missing on this machine:\n${_missing}\n"
          "On Debian or Ubuntu install them with:\n  sudo apt-get install ${_packages}")
endif()

# The include check of the layers (cmake/check_layers.py) runs with the same interpreter.
if(DEFINED Python_EXECUTABLE AND NOT DEFINED Python3_EXECUTABLE)
  set(Python3_EXECUTABLE ${Python_EXECUTABLE})
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
