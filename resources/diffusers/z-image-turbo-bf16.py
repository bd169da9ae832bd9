"""drbaph/Z-Image-Turbo-BF16: ZImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("ZImagePipeline", "drbaph/Z-Image-Turbo-BF16")
