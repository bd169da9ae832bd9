"""A stand-in for the diffusers library, for tests of QIRO's Python back end
on machines without the real package. Every pipeline class name gives the
same honest double: it checks its arguments, steps through
`callback_on_step_end` and returns real images (or video frames) of the size
asked for, coloured by the seed.

Words in the prompt make it misbehave the way a real run can: "stderr-flood"
writes 1 MiB to standard error first, "fail-exit-2" ends with exit code 2 and
a message, "die-by-signal" kills itself with SIGKILL, "no-output" makes the
script's save write nothing, "bad-output" makes it write a file that is not
a PNG or MP4, "slow" waits 0.3 s per step.
"""

import os
import signal
import sys
import time

from . import utils  # noqa: F401


class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def save(self, path):
        if os.environ.get("QIRO_STANDIN_NO_OUTPUT") == "1":
            return
        if os.environ.get("QIRO_STANDIN_BAD_OUTPUT") == "1":
            utils.write_not_media(path)
            return
        utils.write_png(path, self.width, self.height, self.rgb)


class _Output:
    def __init__(self, images=None, frames=None):
        self.images = images
        self.frames = frames


class _Scheduler:
    def __init__(self):
        self.config = {"use_karras_sigmas": False, "use_exponential_sigmas": False, "use_beta_sigmas": False}

    def register_to_config(self, **kwargs):
        self.config.update(kwargs)


class Pipeline:
    video = False

    def __init__(self, repo):
        self.repo = repo
        self.scheduler = _Scheduler()
        self.loras = []

    @classmethod
    def from_pretrained(cls, repo, torch_dtype=None, **kwargs):
        return cls(repo)

    def to(self, device):
        return self

    def load_lora_weights(self, folder, weight_name=None, **kwargs):
        self.loras.append((folder, weight_name))

    def __call__(self, prompt="", width=1024, height=1024, num_inference_steps=20, generator=None,
                 callback_on_step_end=None, num_frames=None, **kwargs):
        if not isinstance(prompt, str) or width <= 0 or height <= 0 or num_inference_steps <= 0:
            raise ValueError("bad pipeline arguments")
        if "stderr-flood" in prompt:
            line = "x" * 1023 + "\n"
            for _ in range(1024):
                sys.stderr.write(line)
            sys.stderr.flush()
        if "fail-exit-2" in prompt:
            sys.stderr.write("CUDA out of memory (stand-in)\n")
            sys.exit(2)
        if "die-by-signal" in prompt:
            os.kill(os.getpid(), signal.SIGKILL)
        if "no-output" in prompt:
            os.environ["QIRO_STANDIN_NO_OUTPUT"] = "1"
        if "bad-output" in prompt:
            os.environ["QIRO_STANDIN_BAD_OUTPUT"] = "1"
        for i in range(num_inference_steps):
            if "slow" in prompt:
                time.sleep(0.3)
            if callback_on_step_end is not None:
                callback_on_step_end(self, i, 1000.0 * (num_inference_steps - i) / num_inference_steps, {})
        rnd = generator.random if generator is not None else None
        rgb = tuple(rnd.randrange(256) for _ in range(3)) if rnd else (128, 128, 128)
        if self.video or num_frames is not None:
            frames = [Image(width, height, rgb) for _ in range(num_frames or 1)]
            return _Output(frames=[frames])
        return _Output(images=[Image(width, height, rgb)])


def __getattr__(name):
    if name.endswith("Pipeline"):
        return type(name, (Pipeline,), {"video": "Video" in name or name.startswith("LTX")})
    raise AttributeError(name)
