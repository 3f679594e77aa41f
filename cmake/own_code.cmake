# Build options for our own code only. Included after the third-party libraries, so that whisper.cpp,
# ggml and the WebRTC VAD keep their own flags: directory options reach only targets made later.

option(QUILLMAR_WERROR "Treat warnings in our own code as errors (on in CI)" OFF)
set(QUILLMAR_SANITIZE "" CACHE STRING
    "Sanitizers for our own code and the tests: address;undefined, or thread (empty: none)")

# GCC 12 also reports members left out of a braced initializer when they have a default of their
# own; leaving those out is how this code fills its option and result structs.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QUILLMAR_WERROR)
  add_compile_options(-Werror)
endif()

if(QUILLMAR_SANITIZE)
  if("thread" IN_LIST QUILLMAR_SANITIZE AND "address" IN_LIST QUILLMAR_SANITIZE)
    message(FATAL_ERROR "QUILLMAR_SANITIZE: thread and address cannot be combined")
  endif()
  list(JOIN QUILLMAR_SANITIZE "," _sanitizers)
  # With the instrumentation GCC 12 reports std::regex and std::function members as maybe
  # uninitialized (false reports in libstdc++); the plain build keeps the warning.
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${_sanitizers})
  if("undefined" IN_LIST QUILLMAR_SANITIZE)
    # WebKit's JavaScriptCore is built without RTTI and calls libstdc++ templates (shared_ptr
    # release) that resolve to our instrumented copies; the vptr check cannot know its types and
    # ends the process. Every other undefined-behaviour check stays.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()

# One version for the whole program: the project's. The generated header is the code's only copy.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.hpp.in ${CMAKE_BINARY_DIR}/generated/common/version.hpp @ONLY)
# The page's package.json carries a version too (npm wants one); it must not drift from ours.
file(READ ${CMAKE_SOURCE_DIR}/web/package.json _package_json)
string(JSON _page_version GET "${_package_json}" version)
if(NOT _page_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "web/package.json has version ${_page_version}, the project ${PROJECT_VERSION}: keep them equal")
endif()
