"""OpenMOSS-Team/MOSS-Image-SFT: MossImagePipeline of diffusers."""
from qiro_diffusers import run_image

run_image("MossImagePipeline", "OpenMOSS-Team/MOSS-Image-SFT")
