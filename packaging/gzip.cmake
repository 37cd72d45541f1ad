# cmake -DFROM=file -DTO=file.gz -P gzip.cmake: compresses as Debian wants,
# with no name or time stored, so that a package is the same every time.
execute_process(COMMAND gzip -9 -n -c ${FROM} OUTPUT_FILE ${TO} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${FROM}: ${failed}")
endif()
