# Fails when a Windows executable registers destructors of thread_local objects: when
# __cxa_thread_atexit, through which the compiler registers them, is linked in.
#   cmake -DNM=<nm> -DPROGRAMS=<a.exe;b.exe...> -P cmake/no-thread-exit-destructors.cmake
#
# mingw-w64's GCC (12, emulated TLS) frees a thread's thread_local storage before it runs those
# destructors when the thread ends (both are winpthreads key destructors, the storage's first),
# so each of them runs on freed memory; when another thread has been given that memory in
# between, a std::string member frees a pointer made of that thread's data. That was the crash
# of the pause test under wine (docs/reliability.md). A thread_local in this code base holds
# only what needs no destructor: numbers and pointers.
if(NOT NM OR NOT PROGRAMS)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DPROGRAMS=<list> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(offenders)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${NM} --defined-only ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${program}")
  endif()
  if(symbols MATCHES "[ \t][Tt][ \t]+__cxa_thread_atexit\n")
    # The program's own thread_locals (their emulated-TLS control variables, without those of
    # the runtime), among which is the one with a destructor.
    string(REGEX MATCHALL "__emutls_v\\.[A-Za-z0-9_.$]+" variables "${symbols}")
    list(REMOVE_DUPLICATES variables)
    list(FILTER variables EXCLUDE REGEX "^__emutls_v\\.(_ZSt|_ZZN12_GLOBAL__N_110get_global|__tls_guard)")
    list(TRANSFORM variables REPLACE "^__emutls_v\\." "")
    list(JOIN variables " " variables)
    list(APPEND offenders "${program} (its thread_locals: ${variables})")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "thread_local objects with destructors (unsafe at thread exit on mingw-w64):\n  ${text}")
endif()
list(LENGTH PROGRAMS count)
message(STATUS "no thread_local destructors in ${count} programs")
