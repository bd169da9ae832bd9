# The prompt encodings of a Flux render: tiny T5 and CLIP models under the
# published tensor names, with the tokenizer fixtures of platform/tokenizer.
qiro_test(NAME flux_prompt_test SOURCES tests/flux_prompt_test.cc LIBS qiro_models qiro_test_models LABELS pipeline flux)
if(TARGET flux_prompt_test)
  target_compile_definitions(flux_prompt_test PRIVATE
    QIRO_SDXL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/sdxl"
    QIRO_TOKENIZER_FIXTURES="${CMAKE_SOURCE_DIR}/platform/tokenizer/tests/data/fixtures")
endif()

# Files of the model-hub cache at a named revision.
qiro_test(NAME hub_files_test SOURCES tests/hub_files_test.cc LIBS qiro_models LABELS pipeline flux)
