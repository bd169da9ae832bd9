"""tovanel/qwen-image-layered-q4: QwenImageLayeredPipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImageLayeredPipeline", "tovanel/qwen-image-layered-q4")
