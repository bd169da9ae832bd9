"""tovanel/Qwen-Image-Q4: QwenImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImagePipeline", "tovanel/Qwen-Image-Q4")
