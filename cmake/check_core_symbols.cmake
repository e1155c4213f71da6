# check_core_symbols.cmake - checks the core library's symbols: it links without src/python (no object
# needs a symbol of the Python runtime), and the instruction-set objects of src/kernels define no weak
# symbol (the linker might keep their copy of an inline function, built for a wider instruction set,
# for code that runs on any processor).
# Usage: cmake -DNM=<nm> -DLIB=<libquarn_core.a> -P check_core_symbols.cmake
execute_process(COMMAND ${NM} -A -u ${LIB} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*[ \t]U _?Py[A-Za-z_][^\n]*" python_symbols "${undefined}")
if(python_symbols)
  string(REPLACE ";" "\n" listed "${python_symbols}")
  message(FATAL_ERROR "the core library needs the Python runtime:\n${listed}")
endif()

execute_process(COMMAND ${NM} -A --defined-only ${LIB} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
# Archive members keep only the file name: src/kernels/x86/<isa>.cpp becomes <isa>.cpp.o.
string(REGEX MATCHALL "[^\n]*:(sse41|avx2|f16c)\\.cpp\\.o:[^\n]* [WVu] [^\n]*" weak_symbols "${defined}")
if(weak_symbols)
  string(REPLACE ";" "\n" listed "${weak_symbols}")
  message(FATAL_ERROR "instruction-set objects define weak symbols:\n${listed}")
endif()
message(STATUS "quarn_core: no Python symbols, no weak symbols in instruction-set objects")
