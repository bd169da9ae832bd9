# The SD3 pipeline's networks (the MMDiT transformer and its blocks),
# checked against the PyTorch reference of tools/sd3/ whose fixtures live in
# tests/data/sd3. They link the networks' library alone.
foreach(t mmdit_test)
  qiro_test(NAME ${t} SOURCES tests/${t}.cc LIBS qiro_models LABELS pipeline sd3)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      QIRO_MODEL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/sd3")
  endif()
endforeach()
qiro_test(NAME sd3_models_test SOURCES tests/sd3_models_test.cc LIBS qiro_models qiro_test_models LABELS pipeline sd3)
if(TARGET sd3_models_test)
  target_compile_definitions(sd3_models_test PRIVATE
    QIRO_SDXL_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/sdxl"
    QIRO_TOKENIZER_FIXTURES="${PROJECT_SOURCE_DIR}/platform/tokenizer/tests/data/fixtures")
endif()
# The sampler and the render entry keep the stored record: they link qiro_core.
qiro_test(NAME sd3_sampling_test SOURCES tests/sd3_sampling_test.cc LIBS qiro_core LABELS pipeline sd3)
