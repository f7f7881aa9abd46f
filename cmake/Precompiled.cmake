# Precompiled headers. Compiling the C++ library, nlohmann/json and GoogleTest again in every
# translation unit was most of a cold build; each set in cmake/pch/ is compiled once, by a
# donor target of its own, and reused by every target whose compile options match (gcc
# checks, and falls back to the plain headers where they do not).
option(QUILLMETER_PCH "Use precompiled headers" ON)

# g++ 12 reports false -Warray-bounds, -Wstringop-overflow, -Wstringop-overread and -Wrestrict
# inside libstdc++'s std::string operator+, a known bug of that release. Without a precompiled header the report is dropped as a system header's;
# code restored from a precompiled header has lost that mark, so the false report surfaces in
# our files. AddressSanitizer still checks every bound when the tests run.
if(QUILLMETER_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quillmeter_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overflow
                         -Wno-stringop-overread -Wno-restrict)
endif()

# ccache caches compilations that use a precompiled header only when told that the header's
# macros and time stamps may be ignored; the precompiled header itself is part of the hash.
if(CCACHE_PROGRAM AND QUILLMETER_PCH)
  set(_ccache ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

# A donor: a library of one empty source whose only product is the precompiled `header`,
# built with the compile options of the targets that reuse it (`ARGN`: what they link).
function(quillmeter_pch_donor name header)
  set(_source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(NOT EXISTS ${_source})
    file(WRITE ${_source} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(${name} STATIC ${_source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${QUILLMETER_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE quillmeter_warnings ${ARGN})
  if(QUILLMETER_PCH)
    target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/${header})
  endif()
endfunction()

# Makes `target` reuse the precompiled headers of `donor` (none: nothing).
function(quillmeter_use_pch target donor)
  if(QUILLMETER_PCH AND donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()
