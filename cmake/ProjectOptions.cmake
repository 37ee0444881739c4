# Compiler settings shared by every target of the project.
include(CheckCXXCompilerFlag)

add_compile_options(-Wall -Wextra)
if(ZQ_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
  # GCC 12 at -O3 reports impossible overlaps in std::string concatenation (-Wrestrict, a known
  # false positive of that release); it stays a warning there, so Release builds still build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
endif()

# Pixel arithmetic is IEEE-754 single precision with every step rounded: no fused multiply-add on
# any target, and never -ffast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

# Scratch rows of up to 256 KiB live on the stack; probe every page of large frames.
check_cxx_compiler_flag(-fstack-clash-protection ZQ_HAVE_STACK_CLASH_PROTECTION)
if(ZQ_HAVE_STACK_CLASH_PROTECTION AND NOT WIN32)
  add_compile_options(-fstack-clash-protection)
endif()

if(WIN32)
  # The Windows programs and DLLs carry their C++ runtime, so they run with nothing beside them
  # but the project's own DLLs.
  add_link_options(-static)
endif()
