"""Wan-AI/Wan2.2-I2V-A14B-Diffusers: WanImageToVideoPipeline of diffusers."""
from qiro_diffusers import run_video

run_video("WanImageToVideoPipeline", "Wan-AI/Wan2.2-I2V-A14B-Diffusers")
