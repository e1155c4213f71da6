# check_core_symbols.cmake - checks the core library's symbols: it links without src/python (no object
# needs a symbol of the Python runtime), and the instruction-set objects of src/kernels define no weak
# symbol (the linker might keep their copy of an inline function, built for a wider instruction set,
# for code that runs on any processor).
# Usage: cmake -DNM=<nm> -DLIB=<libquarn_core.a> -P check_core_symbols.cmake

# Fails with `complaint` and the matching lines when the output of `nm -A <nm_option>` matches `pattern`.
function(refuse_symbols nm_option pattern complaint)
  execute_process(COMMAND ${NM} -A ${nm_option} ${LIB} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIB}")
  endif()
  string(REGEX MATCHALL "${pattern}" found "${listing}")
  if(found)
    string(REPLACE ";" "\n" listed "${found}")
    message(FATAL_ERROR "${complaint}:\n${listed}")
  endif()
endfunction()

refuse_symbols(-u "[^\n]*[ \t]U _?Py[A-Za-z_][^\n]*" "the core library needs the Python runtime")
# Archive members keep only the file name: src/kernels/x86/<isa>.cpp becomes <isa>.cpp.o.
refuse_symbols(--defined-only "[^\n]*:(sse41|avx2|f16c)\\.cpp\\.o:[^\n]* [WVu] [^\n]*"
  "instruction-set objects define weak symbols")
message(STATUS "quarn_core: no Python symbols, no weak symbols in instruction-set objects")
