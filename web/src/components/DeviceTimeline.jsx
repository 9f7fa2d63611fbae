// A device's events in a drawer, newest first and grouped by session, optionally around an
// instant that is marked in the list (a feedback's report, an error's occurrence).
import { Fragment, useCallback, useEffect, useState } from 'react';
import { Alert, Button, Drawer, Empty, Flex, Space, Tag, Typography } from 'antd';
import { errorText, get } from '../api/client';
import { Timestamp } from './Timestamp';
import { ZoneHint } from './ZoneHint';
import {
  canOpenTimeline,
  clientMillis,
  collapsed,
  groupBySession,
  isLong,
  markIndex,
  needsMorePages,
  propsText,
  timelinePath,
} from '../lib/timeline';

const { Text } = Typography;

// Pages fetched by themselves to reach the marked instant; more are left to the button.
const AUTO_PAGES = 5;

function Props({ value }) {
  const text = propsText(value);
  const [open, setOpen] = useState(false);
  if (!text) return <Text type="secondary">无 props</Text>;
  const long = isLong(text);
  return (
    <div>
      <pre data-testid="event-props" className="timeline-props">
        {long && !open ? collapsed(text) : text}
      </pre>
      {long && (
        <Button type="link" size="small" onClick={() => setOpen((o) => !o)} style={{ padding: 0 }}>
          {open ? '收起' : '展开全部'}
        </Button>
      )}
    </div>
  );
}

function EventRow({ e }) {
  const client = clientMillis(e.client_ts);
  return (
    <div className="timeline-event" data-testid="timeline-event" data-event-id={e.id}>
      <Flex justify="space-between" align="baseline" gap={8} wrap>
        <Text strong>{e.name}</Text>
        <Space size={4} wrap>
          <Text type="secondary">
            服务器 <Timestamp value={e.received_at} format="MM-DD HH:mm:ss.SSS" />
          </Text>
          {client !== null && (
            <Text type="secondary">
              · 客户端 <Timestamp value={client} format="MM-DD HH:mm:ss" />
            </Text>
          )}
        </Space>
      </Flex>
      <Props value={e.props} />
    </div>
  );
}

function Mark({ label, at }) {
  return (
    <div className="timeline-mark" data-testid="timeline-mark">
      <Tag color="red">{label}</Tag>
      <Timestamp value={at} format="YYYY-MM-DD HH:mm:ss" />
    </div>
  );
}

// `mark`: {at, label}; the window is the hour either side of it, else the last day.
export function DeviceTimeline({ deviceId, mark, open, onClose }) {
  const [events, setEvents] = useState([]);
  const [cursor, setCursor] = useState(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [windowText, setWindowText] = useState(null);
  const at = mark && mark.at;

  const fetchPage = useCallback(
    (after) => {
      const params = { page_size: 100 };
      if (after) params.cursor = after;
      else if (at) params.around = at;
      return get(timelinePath(deviceId), params);
    },
    [deviceId, at],
  );

  useEffect(() => {
    if (!open || !canOpenTimeline(deviceId)) return undefined;
    let live = true;
    setEvents([]);
    setCursor(null);
    setError('');
    setLoading(true);
    (async () => {
      let list = [];
      let next = null;
      try {
        for (let n = 0; n < AUTO_PAGES; n++) {
          const d = (await fetchPage(next)) || {};
          if (!live) return;
          if (n === 0) setWindowText({ from: d.from, to: d.to });
          list = list.concat(Array.isArray(d.list) ? d.list : []);
          next = d.next_cursor || null;
          if (!at || !needsMorePages(list, at, next)) break;
        }
        setEvents(list);
        setCursor(next);
      } catch (err) {
        if (live) setError(errorText(err, '加载设备事件失败'));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [open, deviceId, at, fetchPage]);

  const more = async () => {
    setLoading(true);
    try {
      const d = (await fetchPage(cursor)) || {};
      setEvents((l) => l.concat(Array.isArray(d.list) ? d.list : []));
      setCursor(d.next_cursor || null);
    } catch (err) {
      setError(errorText(err, '加载设备事件失败'));
    } finally {
      setLoading(false);
    }
  };

  const markAt = at ? markIndex(events, at) : -1;
  // The mark goes before the event at its index; past the end only when nothing is left to load.
  const showMarkAtEnd = markAt === events.length && !cursor && events.length > 0;
  let index = 0;
  return (
    <Drawer
      title={
        <Space wrap>
          <span>设备事件</span>
          <Text copyable code>
            {deviceId}
          </Text>
        </Space>
      }
      open={open}
      onClose={onClose}
      size={720}
      destroyOnHidden
      data-testid="device-timeline"
    >
      <Space orientation="vertical" size={12} style={{ width: '100%' }}>
        <Flex justify="space-between" wrap gap={8}>
          <Text type="secondary" data-testid="timeline-window">
            {windowText ? (
              <>
                <Timestamp value={windowText.from} format="YYYY-MM-DD HH:mm:ss" /> ~{' '}
                <Timestamp value={windowText.to} format="YYYY-MM-DD HH:mm:ss" />
                {at ? '（前后各 1 小时，新的在上）' : '（最近 24 小时，新的在上）'}
              </>
            ) : (
              ' '
            )}
          </Text>
          <ZoneHint />
        </Flex>
        {!canOpenTimeline(deviceId) && <Alert type="warning" title="该设备 ID 含有 “/”，无法查询其事件" />}
        {error && <Alert type="error" title={error} data-testid="timeline-error" />}
        {!loading && !error && events.length === 0 && canOpenTimeline(deviceId) && (
          <Empty description="该时间范围内没有事件" />
        )}
        {groupBySession(events).map((g) => (
          <div key={g.key} className="timeline-session" data-testid="timeline-session">
            <div className="timeline-session-head">
              <Space wrap size={4}>
                <Text type="secondary">会话</Text>
                <Text code>{g.session || '（无）'}</Text>
                <Tag>{g.events[0].app_version || '无版本'}</Tag>
                <Tag>{g.events[0].platform || '无平台'}</Tag>
                <Text type="secondary">{g.events.length} 条</Text>
              </Space>
            </div>
            {g.events.map((e) => {
              const i = index++;
              return (
                <Fragment key={e.id}>
                  {i === markAt && <Mark label={mark.label} at={at} />}
                  <EventRow e={e} />
                </Fragment>
              );
            })}
          </div>
        ))}
        {showMarkAtEnd && <Mark label={mark.label} at={at} />}
        {cursor && (
          <Button onClick={more} loading={loading} block data-testid="timeline-more">
            加载更早的事件
          </Button>
        )}
        {loading && !cursor && <Text type="secondary">加载中…</Text>}
      </Space>
    </Drawer>
  );
}
