"""What every QIRO diffusers script shares: the request on standard input,
progress as JSON lines on standard output, and the output file.

QIRO sends one JSON object, {"render": {...}, "sampler_options": {...}}, and
reads each line of standard output that is a JSON object as progress
({"status": "LOADING"|"RENDERING", "step": n, "steps": n}). Anything else on
standard output is only shown in QIRO's console; errors go to standard error.
QIRO embeds the render record into the written file itself.
"""

import json
import sys


def read_request():
    request = json.load(sys.stdin)
    return request["render"], request.get("sampler_options", {})


def report(**fields):
    sys.stdout.write(json.dumps({k: v for k, v in fields.items() if v is not None}) + "\n")
    sys.stdout.flush()


def report_saved(path):
    # The last step was reported by the step callback: this line names the
    # file only, so that no step reaches QIRO twice.
    report(status="RENDERING", final_path=path)


def _device(torch):
    return "cuda" if torch.cuda.is_available() else "cpu"


def _scheduler_options(pipe, sampler):
    # The sigma spacings the sampler options ask for, where the scheduler has them.
    config = getattr(getattr(pipe, "scheduler", None), "config", None)
    if config is None:
        return
    for key in ("use_karras_sigmas", "use_exponential_sigmas", "use_beta_sigmas", "stochastic_sampling"):
        if sampler.get(key) and key in config:
            pipe.scheduler.register_to_config(**{key: True})


def _load(cls_name, repo, render, sampler):
    import torch
    import diffusers

    report(status="LOADING")
    cls = getattr(diffusers, cls_name)
    pipe = cls.from_pretrained(render.get("reponame") or repo, torch_dtype=torch.bfloat16)
    pipe.to(_device(torch))
    for lora in render.get("loras") or []:
        for name in lora.get("files") or []:
            pipe.load_lora_weights(lora["repo"], weight_name=name)
    _scheduler_options(pipe, sampler)
    return torch, pipe


def _arguments(torch, render, steps):
    def on_step_end(pipe, step, timestep, kwargs):
        report(status="RENDERING", step=step + 1, steps=steps, timestep=float(timestep))
        return kwargs

    args = {
        "prompt": render.get("pos") or "",
        "width": int(render.get("width") or 1024),
        "height": int(render.get("height") or 1024),
        "num_inference_steps": steps,
        "generator": torch.Generator(device="cpu").manual_seed(int(render.get("seed") or 0)),
        "callback_on_step_end": on_step_end,
    }
    if render.get("neg"):
        args["negative_prompt"] = render["neg"]
    if render.get("guidance") is not None:
        args["guidance_scale"] = float(render["guidance"])
    return args


def _source_image(render):
    from diffusers.utils import load_image

    return load_image(render["img2img"]) if render.get("img2img") else None


def run_image(cls_name, repo, edit=False):
    """Renders one image with the pipeline class `cls_name` of diffusers."""
    render, sampler = read_request()
    torch, pipe = _load(cls_name, repo, render, sampler)
    steps = int(render.get("steps") or 20)
    args = _arguments(torch, render, steps)
    if edit or render.get("img2img"):
        source = _source_image(render)
        if source is not None:
            args["image"] = source
    report(status="RENDERING", step=0, steps=steps)
    image = pipe(**args).images[0]
    image.save(render["filename"])
    report_saved(render["filename"])


def run_video(cls_name, repo, fps=16):
    """Renders one video (from the source image when there is one)."""
    from diffusers.utils import export_to_video

    render, sampler = read_request()
    torch, pipe = _load(cls_name, repo, render, sampler)
    steps = int(render.get("steps") or 20)
    args = _arguments(torch, render, steps)
    args["num_frames"] = int(render.get("frames") or 81)
    source = _source_image(render)
    if source is not None:
        args["image"] = source
    report(status="RENDERING", step=0, steps=steps)
    frames = pipe(**args).frames[0]
    export_to_video(frames, render["filename"], fps=fps)
    report_saved(render["filename"])
