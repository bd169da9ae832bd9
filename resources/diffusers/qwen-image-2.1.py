"""Qwen/Qwen-Image-2.1: QwenImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImagePipeline", "Qwen/Qwen-Image-2.1")
