# The Stable Diffusion XL render: model files from the hub cache, prompt
# conditioning, the sampling run, the final decode and save.
target_link_libraries(qiro_models PUBLIC qiro_hub qiro_tokenizer qiro_runtime)

qiro_test(NAME sd_model_files_test SOURCES tests/sd_model_files_test.cc LIBS qiro_core LABELS pipeline)
qiro_test(NAME sdxl_run_test SOURCES tests/sdxl_run_test.cc LIBS qiro_core qiro_test_models LABELS pipeline)
if(TARGET sdxl_run_test)
  target_compile_definitions(sdxl_run_test PRIVATE
    QIRO_CLIP_TOKENIZER="${PROJECT_SOURCE_DIR}/platform/tokenizer/tests/data/fixtures/clip_bpe.json"
    QIRO_SDXL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/sdxl")
endif()
