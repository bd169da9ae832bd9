"""tovanel/Qwen-Image-Edit-2509-Q8: QwenImageEditPlusPipeline of diffusers."""
from qiro_diffusers import run_image

run_image("QwenImageEditPlusPipeline", "tovanel/Qwen-Image-Edit-2509-Q8", edit=True)
