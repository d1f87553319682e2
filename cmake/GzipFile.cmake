# cmake -DGZIP=... -DSOURCE=... -DOUTPUT=... -P GzipFile.cmake: SOURCE compressed into OUTPUT with
# gzip -9n, which a build command cannot redirect on every generator.
execute_process(COMMAND ${GZIP} -9n -c ${SOURCE} OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "gzip could not compress ${SOURCE}: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
