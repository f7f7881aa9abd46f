# Build settings: production values by default, overridable at configure time. They are
# compiled into one generated header; nothing at run time can redirect them.
set(QUILLMETER_BUNDLE_ID "org.quillmeter.Quillmeter" CACHE STRING "Bundle identifier")
set(QUILLMETER_TEAM_ID "QUILLMETER" CACHE STRING "Developer team identifier (10 characters)")
set(QUILLMETER_ATTESTATION_TAG "quillmeter-attest:" CACHE STRING "Attestation tag (18 characters ending in a colon)")
set(QUILLMETER_PUBLISH_URL "https://quillmeter.invalid/" CACHE STRING "Publishing server base URL")
set(QUILLMETER_PUBLISH_HOST "quillmeter.invalid" CACHE STRING "Publishing server host")
set(QUILLMETER_CLAUDE_HOST "api.anthropic.com" CACHE STRING "Claude API host")
set(QUILLMETER_CHATGPT_HOST "chatgpt.com" CACHE STRING "ChatGPT backend host")
set(QUILLMETER_GITHUB_WEB_HOST "github.com" CACHE STRING "GitHub web host")
set(QUILLMETER_GITHUB_API_HOST "api.github.com" CACHE STRING "GitHub API host")
set(QUILLMETER_OAUTH_CLIENT_ID "Iv1.quillmeter000000" CACHE STRING "GitHub OAuth client identifier")
set(QUILLMETER_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text")
set(QUILLMETER_BUILD "1" CACHE STRING "Build number")
# Empty: the build never checks for updates (and says so in its status).
set(QUILLMETER_UPDATE_KEY "" CACHE STRING "Update-signing Ed25519 public key, base64 (empty: no updates)")

string(LENGTH "${QUILLMETER_TEAM_ID}" _team_len)
if(NOT _team_len EQUAL 10)
  message(FATAL_ERROR "QUILLMETER_TEAM_ID must be 10 characters")
endif()
string(LENGTH "${QUILLMETER_ATTESTATION_TAG}" _tag_len)
if(NOT _tag_len EQUAL 18 OR NOT QUILLMETER_ATTESTATION_TAG MATCHES ":$")
  message(FATAL_ERROR "QUILLMETER_ATTESTATION_TAG must be 18 characters ending in a colon")
endif()
string(LENGTH "${QUILLMETER_OAUTH_CLIENT_ID}" _client_len)
if(NOT _client_len EQUAL 20)
  message(FATAL_ERROR "QUILLMETER_OAUTH_CLIENT_ID must be 20 characters")
endif()

# A configured update key must be an Ed25519 point of large order: under a point of small
# order (the all-zero key among them) signatures can be made without any private key. The
# program checks again at start, with the same code.
if(NOT QUILLMETER_UPDATE_KEY STREQUAL "")
  find_package(OpenSSL 3 REQUIRED)
  try_run(_key_run _key_compiled
    SOURCES ${CMAKE_SOURCE_DIR}/cmake/CheckUpdateKey.cpp
            ${CMAKE_SOURCE_DIR}/src/platform/Ed25519Point.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/src"
    LINK_LIBRARIES OpenSSL::Crypto
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE _key_compile_output
    ARGS "${QUILLMETER_UPDATE_KEY}")
  if(NOT _key_compiled)
    message(FATAL_ERROR "could not build the update key check:\n${_key_compile_output}")
  endif()
  if(NOT _key_run EQUAL 0)
    message(FATAL_ERROR "QUILLMETER_UPDATE_KEY is not the base64 of an Ed25519 public key of "
                        "large order (32 bytes, a point of the curve, not of small order); "
                        "leave it empty for a build without updates")
  endif()
endif()

set(QUILLMETER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in
               ${QUILLMETER_GENERATED_DIR}/quillmeter/BuildSettings.h @ONLY)
# The bundle in the build tree (and the update made from it) replaces itself when an update
# comes; an installed one says who installed it (cmake/Package.cmake).
set(QUILLMETER_INFO_INSTALLED "")
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.json.in ${QUILLMETER_RESOURCE_DIR}/Info.json @ONLY)
# The price table of `quillmeter report`'s cost estimates.
configure_file(${CMAKE_SOURCE_DIR}/resources/prices.json ${QUILLMETER_RESOURCE_DIR}/prices.json
               COPYONLY)
# The desktop entry, in the bundle's share folder as in an installed prefix.
configure_file(${CMAKE_SOURCE_DIR}/resources/quillmeter.desktop
               ${QUILLMETER_BUNDLE_DIR}/share/applications/quillmeter.desktop COPYONLY)
foreach(_n 1 2 3 4)
  configure_file(${CMAKE_SOURCE_DIR}/resources/gts-root-r${_n}.der
                 ${QUILLMETER_RESOURCE_DIR}/gts-root-r${_n}.der COPYONLY)
endforeach()
