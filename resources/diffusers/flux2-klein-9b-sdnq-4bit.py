"""Disty0/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32: Flux2KleinPipeline of diffusers."""
from qiro_diffusers import run_image

run_image("Flux2KleinPipeline", "Disty0/FLUX.2-klein-9B-SDNQ-4bit-dynamic-svd-r32")
