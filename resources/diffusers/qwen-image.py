"""Qwen/Qwen-Image: QwenImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImagePipeline", "Qwen/Qwen-Image")
