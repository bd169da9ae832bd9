"""Disty0/Qwen_Image_2_1_sdnq_dynamic_8bit: QwenImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImagePipeline", "Disty0/Qwen_Image_2_1_sdnq_dynamic_8bit")
