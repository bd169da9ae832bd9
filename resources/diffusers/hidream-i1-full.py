"""HiDream-ai/HiDream-I1-Full: HiDreamImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("HiDreamImagePipeline", "HiDream-ai/HiDream-I1-Full")
