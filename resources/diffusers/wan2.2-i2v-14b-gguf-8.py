"""QuantStack/Wan2.2-I2V-A14B-GGUF-Q8: WanImageToVideoPipeline of diffusers."""
from qiro_diffusers import run_video

run_video("WanImageToVideoPipeline", "QuantStack/Wan2.2-I2V-A14B-GGUF-Q8")
