"""tovanel/Qwen-Image-Edit-2511-Q4: QwenImageEditPlusPipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImageEditPlusPipeline", "tovanel/Qwen-Image-Edit-2511-Q4", edit=True)
