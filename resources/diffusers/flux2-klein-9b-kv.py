"""black-forest-labs/FLUX.2-klein-9b-kv: Flux2KleinPipeline of diffusers."""
from qiro_diffusers import run_image

run_image("Flux2KleinPipeline", "black-forest-labs/FLUX.2-klein-9b-kv")
