# cmake -DNM=… -DFILE=… -P no_test_models.cmake
# Fails when the library or program FILE defines a random-weight writer or a
# tiny test configuration: those live in test_models/, which only tests and
# benchmarks link.
execute_process(COMMAND ${NM} -C --defined-only ${FILE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not list the symbols of ${FILE}: ${errors}")
endif()
string(REGEX MATCH
  "(write_random_weights|random_weight_tensor|random_weight_builder|write_tiny_[a-z0-9_]+|[a-z0-9]+_tiny_config|sdxl_test_model_configs|flux_test_model_shapes|sd3_tiny_sizes)\\("
  found "${symbols}")
if(found)
  message(FATAL_ERROR "${FILE} defines ${found}…): random-weight writers and tiny test models belong in "
                      "test_models/, which only tests and benchmarks link")
endif()
