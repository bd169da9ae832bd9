"""Baidu/ERNIE-Image-Turbo: ErnieImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("ErnieImagePipeline", "Baidu/ERNIE-Image-Turbo")
