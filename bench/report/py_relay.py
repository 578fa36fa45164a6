# The Python baseline: accept, one read, publish with pika; one message per connection.
#   python3 py_relay.py SOCKET_PATH ROUTING_KEY
import os
import socket
import sys

import pika

path, key = sys.argv[1], sys.argv[2]
conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", 5672))
ch = conn.channel()
props = pika.BasicProperties(content_type="Text/plain", content_encoding="utf-8")
if os.path.exists(path):
    os.unlink(path)
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(128)
while True:
    c, _ = srv.accept()
    data = c.recv(81920)
    c.close()
    if data:
        ch.basic_publish("agent", key, data, props)
