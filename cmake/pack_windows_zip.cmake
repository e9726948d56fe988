# Packs the 64-bit and the 32-bit filter module, each stripped into a folder of
# its own, with the header for host programs, how to register them and the
# licence, into ZIP.
#   cmake -DX64_MODULE=... -DX64_STRIP=... -DX86_MODULE=... -DX86_STRIP=... -DSOURCE_DIR=... -DVERSION=...
#         -DSTAGE=... -DZIP=... -P pack_windows_zip.cmake
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/x64 ${STAGE}/x86)
run(${X64_STRIP} -o x64/corvane_requant.ax ${X64_MODULE})
run(${X86_STRIP} -o x86/corvane_requant.ax ${X86_MODULE})
file(COPY ${SOURCE_DIR}/src/filter/irequant_settings.h DESTINATION ${STAGE})
configure_file(${SOURCE_DIR}/doc/windows-readme.txt.in ${STAGE}/README.txt @ONLY NEWLINE_STYLE CRLF)
# The licence's text as it is, with Windows' line ends like the readme's.
file(READ ${SOURCE_DIR}/LICENSE licence)
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${STAGE}/LICENSE.txt "${licence}")
file(REMOVE ${ZIP})
run(${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip x64 x86 irequant_settings.h README.txt LICENSE.txt)
