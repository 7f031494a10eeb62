"""A plugin process for the black-box tests, driven by a JSON script that the test writes.

Run as: python3 fake_plugin.py SCRIPT.json

The script's keys (all optional except "log"):

  "log"                 file that gets one JSON line per event: {"pid", "started", "control"} at start-up,
                        {"pid", "child"} for a spawned child, {"pid", "line", "frame"} for every line read
                        from the server (frame is null when the line is not JSON), {"pid", "sent"} for what
                        it wrote to standard output (cut to 1000 characters), {"pid", "eof"} at the end.
  "initialize"          how to answer "plugin.initialize" (an answer, below); the default is a manifest
                        named "fake" without subscriptions.
  "answers"             event name ("auth.check", ...) -> an answer or a list of answers; the first whose
                        "user" matches the frame's SSH user (or that has no "user") is used. Requests without
                        a matching answer get {"allow": true}.
  "handshake_requests"  actions performed when "plugin.initialize" arrives; its answer waits until every
                        request among them that carries an id has been answered.
  "requests"            actions performed right after answering "plugin.initialize".
  "stderr"              text written to standard error in one write after answering "plugin.initialize".
  "spawn_child"         true: start a long sleep in this process's group at start-up.

An answer is an object with:
  "result" (any JSON) or "error" ({"code", "message"}): the reply; neither gives a reply with neither;
  "raw": a line written instead of a reply, with "$id" replaced by the request's id;
  "id_form": "string" sends the id back as a JSON string;
  "delay_ms": reply that much later (other frames are served meanwhile);
  "silent": true never replies.

An action is one of:
  {"method", "params", "id"}: a request of the plugin; keys left out are left out of the frame;
  {"raw": text}: text written to standard output as it is (add the line feed yourself);
  {"stderr": text}: text written to standard error;
  {"exit": status}: the process exits at once.

Each process also reads actions, one JSON object per line, from the named pipe LOG.PID.ctl that it creates
at start-up, so a test can make the plugin act at any moment.
"""
import json
import os
import subprocess
import sys
import threading

DEFAULT_MANIFEST = {"protocol_version": 1, "name": "fake", "version": "1.0", "subscriptions": []}


class FakePlugin:
    def __init__(self, script):
        self.script = script
        self.pid = os.getpid()
        self.out_lock = threading.Lock()
        self.log_fd = os.open(script["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.waiting_ids = set()  # ids of handshake requests still unanswered
        self.deferred_initialize = None

    def log(self, **record):
        os.write(self.log_fd, (json.dumps({"pid": self.pid, **record}) + "\n").encode())

    def write(self, text):
        with self.out_lock:
            sys.stdout.buffer.write(text.encode())
            sys.stdout.buffer.flush()
            self.log(sent=text[:1000])

    def send(self, frame):
        self.write(json.dumps({"jsonrpc": "2.0", **frame}) + "\n")

    def act(self, action):
        if "raw" in action:
            self.write(action["raw"])
        elif "stderr" in action:
            sys.stderr.write(action["stderr"])
            sys.stderr.flush()
        elif "exit" in action:
            os._exit(action["exit"])
        else:
            self.send({k: action[k] for k in ("id", "method", "params") if k in action})

    def answer(self, request, rule):
        if rule.get("silent"):
            return
        rid = request["id"]
        if "raw" in rule:
            reply = rule["raw"].replace("$id", json.dumps(rid))
            send = lambda: self.write(reply)  # noqa: E731
        else:
            frame = {"id": str(rid) if rule.get("id_form") == "string" else rid}
            frame.update({k: rule[k] for k in ("result", "error") if k in rule})
            send = lambda: self.send(frame)  # noqa: E731
        if rule.get("delay_ms"):
            timer = threading.Timer(rule["delay_ms"] / 1000, send)
            timer.daemon = True
            timer.start()
        else:
            send()

    def rule_for(self, event, params):
        rules = self.script.get("answers", {}).get(event, [])
        if isinstance(rules, dict):
            rules = [rules]
        params = params if isinstance(params, dict) else {}
        user = params.get("ssh_user", (params.get("tunnel") or {}).get("ssh_user"))
        return next((r for r in rules if r.get("user", user) == user), {"result": {"allow": True}})

    def initialize(self, request):
        self.answer(request, self.script.get("initialize", {"result": DEFAULT_MANIFEST}))
        if "stderr" in self.script:
            self.act({"stderr": self.script["stderr"]})
        for action in self.script.get("requests", []):
            self.act(action)

    def receive(self, line):
        try:
            frame = json.loads(line)
        except ValueError:
            frame = None
        self.log(line=line, frame=frame)
        if not isinstance(frame, dict):
            return
        method = frame.get("method")
        if method == "plugin.initialize":
            for action in self.script.get("handshake_requests", []):
                if action.get("id") is not None:
                    self.waiting_ids.add(json.dumps(action["id"]))
                self.act(action)
            if self.waiting_ids:
                self.deferred_initialize = frame
            else:
                self.initialize(frame)
        elif method and "id" in frame:
            self.answer(frame, self.rule_for(method.removeprefix("plugin."), frame.get("params")))
        elif not method:  # a reply to one of our requests
            self.waiting_ids.discard(json.dumps(frame.get("id")))
            if self.deferred_initialize and not self.waiting_ids:
                request, self.deferred_initialize = self.deferred_initialize, None
                self.initialize(request)

    def control_loop(self, path):
        # Opened for reading and writing, so the pipe never reports an end when a test closes its end.
        with open(os.open(path, os.O_RDWR), "rb") as pipe:
            for line in pipe:
                if line.strip():
                    self.act(json.loads(line))

    def run(self):
        control = f"{self.script['log']}.{self.pid}.ctl"
        os.mkfifo(control)
        threading.Thread(target=self.control_loop, args=(control,), daemon=True).start()
        if self.script.get("spawn_child"):
            child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            self.log(child=child.pid)
        self.log(started=True, pgid=os.getpgid(0), control=control)
        for raw in sys.stdin.buffer:
            line = raw.decode(errors="replace").rstrip("\n")
            self.receive(line)
        self.log(eof=True)
        os._exit(0)


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        FakePlugin(json.load(f)).run()
