# Build options every Kalix16 target shares: warnings as errors, the include root
# and the optional sanitizer instrumentation of a checking build.
set(KALIX_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, address+undefined, or thread")

add_library(kalix_options INTERFACE)
target_compile_options(kalix_options INTERFACE -Wall -Wextra -Werror)
# Headers are included from the repository root ("shared/...", "platform/nt/...").
target_include_directories(kalix_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(kalix_options INTERFACE Threads::Threads)

# Checking builds trade debug detail for build time: -g1 keeps file and line in traces.
# (-O1 would shorten them further, but GCC 12 then misreports memset bounds inside the
# standard library's vector under AddressSanitizer, so they keep the build's -O2.)
if(NOT KALIX_SANITIZE STREQUAL "")
  target_compile_options(kalix_options INTERFACE -g1)
endif()

if(KALIX_SANITIZE STREQUAL "address+undefined")
  target_compile_options(kalix_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kalix_options INTERFACE -fsanitize=address,undefined)
  target_compile_definitions(kalix_options INTERFACE KALIX_SANITIZED=1)
elseif(KALIX_SANITIZE STREQUAL "thread")
  target_compile_options(kalix_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kalix_options INTERFACE -fsanitize=thread)
  target_compile_definitions(kalix_options INTERFACE KALIX_SANITIZED=1)
elseif(NOT KALIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KALIX_SANITIZE must be empty, address+undefined or thread")
endif()
