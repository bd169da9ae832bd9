"""black-forest-labs/FLUX.2-dev: Flux2Pipeline of diffusers."""
from qiro_diffusers import run_image

run_image("Flux2Pipeline", "black-forest-labs/FLUX.2-dev")
