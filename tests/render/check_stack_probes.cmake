# Checks that every keying kernel probes the stack as it reserves its scratch rows, so that rows
# of up to 256 KiB can never step over a guard page: stack-clash protection on Linux
# (`or $0x0,(%rsp)` per page), ___chkstk_ms on Windows.
#
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<libzqfx_render> [-DWINDOWS=ON] -P check_stack_probes.cmake
cmake_minimum_required(VERSION 3.25)

if(WINDOWS)
  set(PROBE "___chkstk_ms")
else()
  set(PROBE "or[q]? +[$]0x0,(0x[0-9a-f]+)?[(]%rsp[)]")
endif()

execute_process(COMMAND ${OBJDUMP} -dr --no-show-raw-insn -C ${LIBRARY}
                OUTPUT_VARIABLE disassembly RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()

string(REPLACE ";" "," disassembly "${disassembly}")
string(REPLACE "\n" ";" lines "${disassembly}")
set(kernel "")
set(kernels "")
set(probed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <(.*)>:$")
    set(kernel "")
    if(CMAKE_MATCH_1 MATCHES "KeyImage<zq::([A-Za-z]+)>")
      set(kernel ${CMAKE_MATCH_1})
      list(APPEND kernels ${kernel})
    endif()
  elseif(kernel AND line MATCHES "${PROBE}")
    list(APPEND probed ${kernel})
  endif()
endforeach()

list(REMOVE_DUPLICATES kernels)
list(LENGTH kernels count)
if(count LESS 4)
  message(FATAL_ERROR "expected the four keying kernels in ${LIBRARY}, found: ${kernels}")
endif()
foreach(kernel IN LISTS kernels)
  if(NOT kernel IN_LIST probed)
    message(FATAL_ERROR "kernel ${kernel} reserves its rows without probing the stack (${PROBE})")
  endif()
endforeach()
message(STATUS "stack probes in: ${kernels}")
