"""diffusers/FLUX.2-dev-bnb-4bit: Flux2Pipeline of diffusers."""
from qiro_diffusers import run_image

run_image("Flux2Pipeline", "diffusers/FLUX.2-dev-bnb-4bit")
