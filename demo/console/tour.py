#!/usr/bin/python3
"""Runs ULVO Desk against the demo console. With --interactive it starts both and waits until the
application ends; otherwise (under Xvfb) it takes the console through a short tour: the version
answer, a viewer, a received file and recording, an HTTP request through a tunnel with curl, and
the update to the release the console offers (--package), which replaces the installed bundle and
starts by itself; it prints what happened and leaves screenshots along the way."""

import argparse
import os
import plistlib
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

MAIN_TITLE = "ULVO Desk · Tarsi Remote Support"


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def say(text):
    print(text, flush=True)


def answer_update_question(app, env, shots):
    """The scheduled check finds the demo's newer release and asks; the tour answers "No"."""
    try:
        app.wait_log("versión nueva de ULVO Desk", timeout=20)
        question = driver.wait_dialog(env)
    except driver.Failure:
        return
    driver.screenshot(os.path.join(shots, "update-question.png"), question[0], env)
    driver.xdotool("windowactivate", "--sync", question[0], env=env, check=False)
    driver.xdotool("key", "--clearmodifiers", "Escape", env=env, check=False)
    driver.wait_dialog(env, gone=True)
    say("  update question answered «No»: " + app.wait_log("actualización aplazada"))


def installed_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)["CFBundleVersion"]


def update(server, app, env, shots, bundle):
    """«Sí» to the release on offer: the application quits, the swap program replaces the bundle and
    the new version starts by itself. Returns its main window."""
    say("  «Buscar actualizaciones» in the console, and «Sí» to the question:")
    mark = server.mark()
    server.order("tecnico", "buscar-actualizaciones")
    question = driver.wait_dialog(env)[0]
    driver.xdotool("windowactivate", "--sync", question, env=env, check=False)
    driver.xdotool("key", "--clearmodifiers", "Return", env=env)
    try:
        progress = driver.wait_window("^ULVO Desk$", env, timeout=5, find=driver.progress_windows)[0]
        driver.screenshot(os.path.join(shots, "download.png"), progress, env)
        say("  screenshot of the download: " + os.path.join(shots, "download.png"))
    except (driver.Failure, subprocess.CalledProcessError):
        pass  # a package on loopback may be in before the window is seen
    try:
        status = app.proc.wait(60)
    except subprocess.TimeoutExpired:
        raise driver.Failure("ULVO Desk %s does not quit to be updated" % installed_version(bundle))
    say("  " + app.wait_log('msg="actualización verificada"'))
    say("  ULVO Desk quits to be updated (status %d)" % status)
    version = server.wait("version", since=mark, timeout=60, version="0.12.0")
    say("  ULVO Desk starts again by itself; the console shows: ULVO Desk %s (%s)"
        % (version["version"], version["plataforma"]))
    main = driver.wait_window("^" + MAIN_TITLE + "$", env)[0]
    time.sleep(1)
    driver.screenshot(os.path.join(shots, "updated.png"), main, env)
    say("  screenshot of ULVO Desk updated: " + os.path.join(shots, "updated.png"))
    say("  Info.plist of %s: version %s" % (bundle, installed_version(bundle)))
    return main


def tour(server, app, env, shots, bundle):
    say("A tour of the demo console")
    server.wait("cargada", pagina="tecnico", timeout=60)
    version = server.wait("version", pagina="tecnico")
    say("  the console shows: ULVO Desk %s (%s)" % (version["version"], version["plataforma"]))
    answer_update_question(app, env, shots)

    main = driver.wait_window("^" + MAIN_TITLE + "$", env)[0]
    time.sleep(1)
    driver.screenshot(os.path.join(shots, "screenshot.png"), main, env)
    say("  screenshot of the main window: " + os.path.join(shots, "screenshot.png"))

    mark = server.mark()
    server.order("tecnico", "abrir", sesion="demo-1")
    server.wait("cargada", since=mark, pagina="sesion:demo-1")
    viewer = driver.wait_window("^ULVO · Servidor Web 2", env)[0]
    say("  viewer open for session demo-1: «%s»" % driver.xdotool("getwindowname", viewer, env=env))

    for order in ("recibir-archivo", "recibir-grabacion"):
        mark = server.mark()
        server.order("sesion:demo-1", order)
        saved = server.wait("guardado", since=mark, timeout=60)
        say("  %s: %s" % ("file received" if order == "recibir-archivo" else "recording received",
                          saved["ruta"] or "error: " + saved["error"]))

    mark = server.mark()
    server.order("sesion:demo-1", "tunel-web")
    tunnel = server.wait("tunel", since=mark, id="web")
    url = "http://127.0.0.1:%d/" % tunnel["local"]
    out = subprocess.run(["curl", "-sS", "--max-time", "20", url], capture_output=True, text=True)
    say("  curl %s answers: %s" % (url, (out.stdout or out.stderr).strip()))

    time.sleep(1)
    driver.screenshot(os.path.join(shots, "viewer.png"), viewer, env)
    say("  screenshot of the viewer: " + os.path.join(shots, "viewer.png"))

    main = update(server, app, env, shots, bundle)

    say("The log of ULVO Desk (%s):" % app.log_path)
    for line in app.log():
        say("  " + line)

    driver.xdotool("windowactivate", "--sync", main, env=env, check=False)
    driver.xdotool("key", "--clearmodifiers", "ctrl+q", env=env)
    deadline = time.time() + 15
    while driver.processes_of(os.path.dirname(bundle)) and time.time() < deadline:
        time.sleep(0.1)
    if driver.processes_of(os.path.dirname(bundle)):
        say("ULVO Desk does not quit on Ctrl+Q; it is killed")
        return 1
    say("ULVO Desk %s quit on Ctrl+Q" % installed_version(bundle))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--app", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--port", type=int, default=8470)
    p.add_argument("--allow", type=int, action="append", default=[], metavar="PORT")
    p.add_argument("--screenshots", default=".", metavar="DIR")
    p.add_argument("--package", metavar="DIR", help="the folder of the release the console offers (scripts/release)")
    p.add_argument("--interactive", action="store_true")
    args = p.parse_args()

    allowed = list(args.allow)
    if listening(22) and 22 not in allowed:
        allowed.append(22)  # a local sshd: the session page can open an SSH tunnel through the relay
    os.makedirs(args.home, exist_ok=True)
    os.makedirs(args.screenshots, exist_ok=True)
    server_log = open(os.path.join(args.screenshots, "console.log"), "wb")
    server = driver.Server(args.port, allowed, log=server_log, package=args.package)
    # The application runs from its installed bundle, which the update replaces.
    bundle = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.app))))
    say("demo console: %s/tecnico · HOME of ULVO Desk: %s" % (server.base, args.home))
    wm = None if args.interactive else driver.ensure_window_manager()
    app = driver.App(args.app, args.home)
    env = app.env
    status = 1
    try:
        if args.interactive:
            status = app.proc.wait()
            # After an update the new version starts by itself: the demo lasts as long as it runs.
            if any('msg="actualización verificada"' in line for line in app.log()):
                apps = os.path.dirname(bundle)
                deadline = time.time() + 40
                while not driver.processes_of(apps) and time.time() < deadline:
                    time.sleep(0.2)
                while driver.processes_of(apps):
                    time.sleep(0.5)
        else:
            status = tour(server, app, env, args.screenshots, bundle)
    except driver.Failure as e:
        say("the tour stopped: %s" % e)
    except KeyboardInterrupt:
        status = 0
    finally:
        app.stop()
        # The version the update started is no child of ours.
        driver.end_processes(driver.processes_of(os.path.dirname(bundle)))
        server.stop()
        if wm:
            wm.terminate()
    return status


if __name__ == "__main__":
    sys.exit(main())
