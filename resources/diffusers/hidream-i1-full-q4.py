"""tovanel/HiDream-I1-Full-Q4: HiDreamImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("HiDreamImagePipeline", "tovanel/HiDream-I1-Full-Q4")
