# Checks the labels the test executables' suites get: no integration or gui
# suite (parameterised ones included, "Prefix/IntegrationX.Y/0") runs under
# the unit label, and each has its own label.
# Run as: cmake -DBUILD_DIR=<build> -DCTEST=<ctest> -P check_labels.cmake
foreach(_label unit integration gui)
  execute_process(COMMAND ${CTEST} -N -L "^${_label}$" --test-dir ${BUILD_DIR}
                  OUTPUT_VARIABLE _out_${_label} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "ctest -N -L ${_label} failed")
  endif()
endforeach()
string(REGEX MATCHALL "Test +#[0-9]+: ([^ \n]*/)?(Integration|Gui)[^\n]*" _wrong "${_out_unit}")
if(_wrong)
  message(FATAL_ERROR "labelled unit but integration or gui:\n${_wrong}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^ \n]+/Integration[^\n]*" _param "${_out_integration}")
if(NOT _param)
  message(FATAL_ERROR "no parameterised integration suite is labelled integration:\n${_out_integration}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" _gui "${_out_gui}")
foreach(_t ${_gui})
  if(NOT _t MATCHES ": ([^ ]*/)?Gui")
    message(FATAL_ERROR "labelled gui but not a gui suite: ${_t}")
  endif()
endforeach()
