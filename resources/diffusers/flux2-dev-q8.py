"""tovanel/flux2-dev-fp8-aotorch: Flux2Pipeline of diffusers."""
from qiro_diffusers import run_image

run_image("Flux2Pipeline", "tovanel/flux2-dev-fp8-aotorch")
