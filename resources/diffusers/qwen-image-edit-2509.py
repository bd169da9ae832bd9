"""Qwen/Qwen-Image-Edit-2509: QwenImageEditPlusPipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImageEditPlusPipeline", "Qwen/Qwen-Image-Edit-2509", edit=True)
