"""The settings of a run from its options: which metrics, how they are computed, and what
cannot go together, refused before any file is read."""

from .._defaults import MS_SSIM_WEIGHTS
from .options import WINDOW, BadInput


def settings_of(args):
    """The Settings of the options `args`; BadInput for options that cannot go together."""
    from .pair_scoring import Settings
    from .readers.raw_formats import RawFormat

    chosen = args.metrics or {"ssim"}
    ssim, ms = "ssim" in chosen, args.ms or "ms" in chosen
    psnr = args.psnr or args.psnr_stats_file is not None or "psnr" in chosen
    _check_without_ssim(args, ssim, ms)
    if args.uniform and ms:
        raise BadInput("MS-SSIM always uses the Gaussian window: leave out --uniform or --ms")
    # libvmaf has an MS-SSIM of its own, of five scales; FFmpeg has none.
    if args.like is not None and (args.uniform or args.win_size != WINDOW["--win-size"]
                                  or args.sigma != WINDOW["--sigma"]
                                  or (ms and (args.like == "ffmpeg"
                                              or args.scales != len(MS_SSIM_WEIGHTS)))):
        owner = {"ffmpeg": "FFmpeg's", "libvmaf": "libvmaf's"}[args.like]
        leave = "--scales" if args.like == "libvmaf" else "--ms"
        raise BadInput(f"--like {args.like} has {owner} own window: leave out {leave}, "
                       f"--uniform, --win-size and --sigma")
    if args.like is not None and args.map is not None:
        raise BadInput(f"--like {args.like} gives values but no SSIM map: leave out --map")
    raw = None
    if args.size is not None:
        width, height = args.size
        raw = RawFormat(width, height, args.pix_fmt, args.rate)
    # The stats files have a value per plane, so the planes are compared as with
    # --per-channel.
    stats_files = args.stats_file is not None or args.psnr_stats_file is not None
    return Settings(data_range=args.data_range, ssim=ssim, ms=ms, psnr=psnr, like=args.like,
                    percentiles=args.percentiles or (), luma=args.luma,
                    per_channel=args.per_channel or stats_files,
                    win_size=args.win_size, sigma=args.sigma, scales=args.scales,
                    threads=args.threads, channels_first=args.channels_first,
                    gaussian=not args.uniform, k1=args.k1, k2=args.k2,
                    scale=args.scale_filter if args.scale else None, raw=raw)


def _check_without_ssim(args, ssim, ms):
    """What a run without SSIM cannot give, refused before any file is read."""
    if ssim:
        return
    for option, given in (("--stats-file", args.stats_file), ("--map", args.map)):
        if given is not None:
            raise BadInput(f"{option} writes SSIM values: add ssim to --metrics or leave out "
                           f"{option}")
    if ms:
        return
    changed = {"--like": args.like is not None, "--uniform": args.uniform,
               "--scales": args.scales != len(MS_SSIM_WEIGHTS),
               **{option: getattr(args, option[2:].replace("-", "_")) != default
                  for option, default in WINDOW.items()}}
    window = [option for option, given in changed.items() if given]
    if window:
        raise BadInput(f"{', '.join(window)} set{'s' if len(window) == 1 else ''} how SSIM is "
                       f"computed, and --metrics asks for PSNR alone: leave "
                       f"{'it' if len(window) == 1 else 'them'} out")
    if args.plot is not None:
        raise BadInput("--plot draws SSIM and MS-SSIM, and --metrics asks for PSNR alone: "
                       "leave out --plot, or see PSNR's curve with --report")
