#!/usr/bin/python3
"""Plays the central service for the demo: publishes one business task to the
box's queue and prints the result report the box sends back."""
import json
import sys
import uuid

import pika

sn, script_url, script_sum = sys.argv[1], sys.argv[2], sys.argv[3]
conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", 5672))
ch = conn.channel()
reports = ch.queue_declare(queue="", exclusive=True).method.queue
ch.queue_bind(reports, "agent", routing_key=sn + ".agent.publish.business.report")

task = {
    "taskId": "demo-1", "sn": sn, "signal": "publish", "tag": "hello", "version": "1.0",
    "scriptUrl": script_url, "scriptSum": script_sum, "scriptAddr": "hello/start.sh",
    "dockerParamStr": json.dumps({"signal": "publish", "instance_number": "1"}),
    "scriptType": "business", "needReport": 1, "businessId": 7, "versionId": 3,
}
ch.basic_publish("agent", sn + ".agent.publish.system", json.dumps(task),
                 pika.BasicProperties(message_id=str(uuid.uuid4())))
print("published business task:", json.dumps(task))
for _, _, body in ch.consume(reports, auto_ack=True, inactivity_timeout=30):
    print("result report:", body.decode() if body else "none within 30 s")
    break
conn.close()
