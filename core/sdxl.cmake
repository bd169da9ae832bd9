# The Stable Diffusion XL render: model files from the hub cache, prompt
# conditioning, the sampling run, the final decode and save.
target_link_libraries(qiro_core PUBLIC qiro_hub qiro_tokenizer qiro_runtime)

qiro_test(NAME sd_model_files_test SOURCES tests/sd_model_files_test.cc LIBS qiro_core LABELS pipeline)
