# Release builds, and so the Debian package, are compiled and linked with the
# hardening flags of Debian's packages: those that dpkg-buildflags gives with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, so that a packager's DEB_*FLAGS_*
# settings and a newer dpkg's flags apply. Optimisation and debug info stay
# the build type's. Included before any target is defined.
option(TOLVO_HARDENING "Compile and link Release builds with Debian's hardening flags" ON)
if(NOT TOLVO_HARDENING OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# Prints the flags of one dpkg-buildflags variable into `out`, without the
# optimisation and debug options.
function(tolvo_dpkg_buildflags variable out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            "${DPKG_BUILDFLAGS}" --get ${variable}
    # -ffile-prefix-map names the directory it runs in: the source tree.
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O)")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  tolvo_dpkg_buildflags(CPPFLAGS cpp_flags)
  tolvo_dpkg_buildflags(CXXFLAGS cxx_flags)
  tolvo_dpkg_buildflags(LDFLAGS link_flags)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            "${DPKG_BUILDFLAGS}" --query-features hardening
    OUTPUT_VARIABLE dpkg_features)
else()
  # Not on Debian: the same set by hand.
  set(cpp_flags -D_FORTIFY_SOURCE=2)
  set(cxx_flags -fstack-protector-strong -Wformat -Werror=format-security)
  set(link_flags -Wl,-z,relro -Wl,-z,now)
  set(dpkg_features "")
endif()

# dpkg 1.21 (Debian 12) knows no stack clash or branch protection feature;
# later versions add these flags themselves under hardening=+all.
foreach(feature_and_flag "stackclash:-fstack-clash-protection" "branch:-fcf-protection")
  string(REPLACE ":" ";" feature_and_flag "${feature_and_flag}")
  list(GET feature_and_flag 0 feature)
  list(GET feature_and_flag 1 flag)
  if(NOT dpkg_features MATCHES "Feature: ${feature}\n")
    string(MAKE_C_IDENTIFIER "TOLVO_HAS${flag}" has_flag)
    check_cxx_compiler_flag("${flag}" ${has_flag})
    if(${has_flag})
      list(APPEND cxx_flags "${flag}")
    endif()
  endif()
endforeach()

add_compile_options(${cpp_flags} ${cxx_flags})
add_link_options(${link_flags})
# Position-independent executables: the compiler's default on Debian, asked
# for explicitly elsewhere.
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
message(STATUS "Hardening flags: ${cpp_flags} ${cxx_flags}; linker: ${link_flags}")
