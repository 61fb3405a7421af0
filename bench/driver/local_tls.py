"""The cost of --local-tls: CPU per activity at C=16 with the local resource over plain http
and over https (the same nginx answer behind TLS 1.3 and HTTP/1.1, its certificate self-signed
for localhost and trusted with --local-cacert), round by round in turn. Results in
build/bench/local_tls.json."""

import os
import subprocess
import sys
import time

from driver import peers
from driver import processes
from driver.inspector import _cpu_us
from driver.report import fmt, med, select

VARIANTS = ("http", "https")

_CONF = """daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  default_type application/json;
  server {{
    listen 127.0.0.1:{port} ssl backlog=4096;
    ssl_certificate {dir}/cert.pem;
    ssl_certificate_key {dir}/key.pem;
    location / {{ return 200 '{{"ok":true}}'; }}
  }}
}}
"""


def start_tls_nginx(group, work):
    """nginx over TLS on a free port with a new self-signed certificate for localhost; returns
    (port, the certificate's file) once it accepts connections."""
    d = os.path.join(work, "nginx-tls")
    os.makedirs(os.path.join(d, "tmp"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", os.path.join(d, "key.pem"),
                    "-out", os.path.join(d, "cert.pem"), "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port = processes.free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(_CONF.format(dir=d, port=port))
    with open(os.path.join(d, "stderr.log"), "w") as err:
        group.start(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e",
                     os.path.join(d, "error.log")], stderr=err)
    for _ in range(100):
        probe = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=5)
        if probe.returncode == 0:
            return port, os.path.join(d, "cert.pem")
        time.sleep(0.1)
    print("bench: nginx over TLS did not start", file=sys.stderr)
    raise peers.Failed()


def run(settings, load, group, work):
    s = settings
    n = s.n
    port, cert = start_tls_nginx(group, work)
    print(f"== local TLS: C=16, {n} activities a run, {s.runs} rounds of http / https",
          flush=True)
    for r in range(1, s.runs + 1):
        load.relay(f"http-r{r}", 16, n, ["--resource-port", load.nginx_port])
        load.relay(f"https-r{r}", 16, n, ["--resource-port", port],
                   flags=[*s.client_flags, "--local-tls", "--local-cacert", cert])


def summarise(records, clk_tck):
    results = {"mode": "local-tls", "figures": {}, "runs": {}}
    variants = {v: _cpu_us(select(records, v), clk_tck) for v in VARIANTS}
    medians = {v: med(xs) for v, xs in variants.items()}
    results["runs"]["local_tls"] = {v: select(records, v) for v in variants}
    ratio = (medians["https"] / medians["http"]
             if medians["https"] and medians["http"] else None)
    results["figures"]["local_tls"] = {"cpu_us_per_activity": medians, "samples": variants,
                                       "https_vs_http": ratio}
    lines = []
    for v in VARIANTS:
        if variants[v]:
            lines.append(f"local {v:5s}: CPU {fmt(medians[v], '.1f', ' us')} per activity "
                         f"(runs: {', '.join(f'{x:.1f}' for x in variants[v])})")
    lines.append(f"local https against http: {fmt(ratio, '.3f', 'x')}")
    return results, lines
