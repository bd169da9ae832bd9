"""ltxfan/LTX-2-bnb-4bit-transformer: LTX2Pipeline of diffusers."""
from qiro_diffusers import run_video

run_video("LTX2Pipeline", "ltxfan/LTX-2-bnb-4bit-transformer")
