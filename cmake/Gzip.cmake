# cmake -DINPUT=FILE -DOUTPUT=FILE.gz -P Gzip.cmake: FILE compressed as Debian wants manual pages
# and changelogs, at the highest level and without the name and time stamp in the header (gzip
# -9n), so that the same file always gives the same bytes.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9nc ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip ${INPUT}: ${result}")
endif()
