# Warnings, sanitizers and ccache for every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
# Start-up: a program loads only the libraries it uses, and calls inside a
# library of ours are bound at link time instead of through the dynamic
# loader (nobody interposes on them: their symbols are hidden unless
# exported, and the exported ones are not meant to be replaced).
add_link_options(LINKER:--as-needed)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fno-semantic-interposition)
endif()
if(ARCHIVEFEED_WERROR)
  add_compile_options(-Werror)
endif()
# The lock annotations are checked by Clang only; the check fails the build.
if(ARCHIVEFEED_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ARCHIVEFEED_THREAD_SAFETY needs clang++")
  endif()
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

if(ARCHIVEFEED_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ARCHIVEFEED_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ARCHIVEFEED_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ARCHIVEFEED_SANITIZE must be address, thread or empty")
endif()

# Tests that run more than one thread carry this label; the tsan build runs
# only them.
set(AF_THREADS_LABEL threads)
