# The Z-Image models (the single-stream transformer and its configuration),
# checked against the manifests of the public checkpoints and the PyTorch
# reference of tools/zimage/ (fixtures in tests/data/z_image).
foreach(t z_image_transformer_test z_image_test)
  qiro_test(NAME ${t} SOURCES tests/${t}.cc LIBS qiro_models qiro_test_models LABELS pipeline zimage)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE
      QIRO_Z_IMAGE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data/z_image")
  endif()
endforeach()
