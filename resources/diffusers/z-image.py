"""Tongyi-MAI/Z-Image: ZImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("ZImagePipeline", "Tongyi-MAI/Z-Image")
