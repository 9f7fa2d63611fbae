// One error fingerprint in a drawer: daily counts, versions and platforms with their shares,
// first and last seen, devices affected and the latest occurrences, each opening its device's
// timeline.
import { useEffect, useState } from 'react';
import { Alert, Button, Card, Col, Descriptions, Drawer, Progress, Row, Statistic, Table, Typography } from 'antd';
import { errorText, get } from '../api/client';
import { Timestamp } from './Timestamp';
import { TrendChart } from './TrendChart';
import { DeviceTimeline } from './DeviceTimeline';
import { canOpenTimeline, collapsed, dailyPoints, isLong, percent, propsText } from '../lib/timeline';

const { Text } = Typography;

const shareColumns = (title) => [
  { title, dataIndex: 'name', ellipsis: true, render: (v) => v || <Text type="secondary">（空）</Text> },
  { title: '次数', dataIndex: 'count', width: 80 },
  {
    title: '占比',
    dataIndex: 'share',
    width: 160,
    render: (v) => <Progress percent={Number(v) * 100} size="small" format={() => percent(v)} />,
  },
];

export function ErrorDetail({ fp, source, version, onClose }) {
  const [detail, setDetail] = useState(null);
  const [error, setError] = useState('');
  const [device, setDevice] = useState(null);
  const open = fp !== null && fp !== undefined;

  useEffect(() => {
    if (!open) return undefined;
    let live = true;
    setDetail(null);
    setError('');
    get('/dashboard/errors/detail', { fp, days: 30, source, version })
      .then((d) => live && setDetail(d && typeof d === 'object' ? d : null))
      .catch((err) => live && setError(errorText(err, '加载错误详情失败')));
    return () => {
      live = false;
    };
  }, [open, fp, source, version]);

  const d = detail || {};
  const latestColumns = [
    {
      title: '时间',
      dataIndex: 'received_at',
      width: 150,
      render: (v) => <Timestamp value={v} format="MM-DD HH:mm:ss" />,
    },
    {
      title: '设备',
      dataIndex: 'device_id',
      width: 170,
      ellipsis: true,
      render: (id, row) =>
        canOpenTimeline(id) ? (
          <Button
            type="link"
            size="small"
            style={{ padding: 0 }}
            data-testid="occurrence-device"
            onClick={() => setDevice({ id, mark: { at: row.received_at, label: '该次错误' } })}
          >
            {id}
          </Button>
        ) : (
          id
        ),
    },
    { title: '版本', dataIndex: 'app_version', width: 80, ellipsis: true },
    { title: '平台', dataIndex: 'platform', width: 90, ellipsis: true },
    {
      title: 'props',
      dataIndex: 'props',
      render: (p) => {
        const text = propsText(p);
        return (
          <pre className="timeline-props" title={text}>
            {isLong(text) ? collapsed(text) : text}
          </pre>
        );
      },
    },
  ];

  return (
    <Drawer
      title={d.type || d.msg ? `错误详情：${d.type || ''}` : '错误详情'}
      open={open}
      onClose={onClose}
      size={860}
      destroyOnHidden
      data-testid="error-detail"
    >
      {error && <Alert type="error" title={error} />}
      {detail && (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 16 }}>
          <Descriptions
            column={1}
            size="small"
            bordered
            styles={{ label: { width: 90 } }}
            items={[
              { key: 'fp', label: '指纹', children: <Text copyable>{d.fp || '（无指纹）'}</Text> },
              { key: 'msg', label: '消息', children: <div style={{ whiteSpace: 'pre-wrap' }}>{d.msg}</div> },
              { key: 'scene', label: '场景', children: d.scene || '-' },
            ]}
          />
          <Row gutter={16}>
            <Col span={6}>
              <Statistic title="近 30 天次数" value={d.occurrences} data-testid="detail-occurrences" />
            </Col>
            <Col span={6}>
              <Statistic title="影响设备" value={d.devices} data-testid="detail-devices" />
            </Col>
            <Col span={6}>
              <div className="ant-statistic-title">首次出现</div>
              <Timestamp value={d.first_seen} format="MM-DD HH:mm:ss" />
            </Col>
            <Col span={6}>
              <div className="ant-statistic-title">最后出现</div>
              <Timestamp value={d.last_seen} format="MM-DD HH:mm:ss" />
            </Col>
          </Row>
          <Card size="small" title="每日次数（近 30 天）">
            <TrendChart points={dailyPoints(d.daily)} />
          </Card>
          <Row gutter={16}>
            <Col span={12}>
              <Table
                rowKey="name"
                size="small"
                pagination={false}
                columns={shareColumns('版本')}
                dataSource={d.versions || []}
                data-testid="detail-versions"
              />
            </Col>
            <Col span={12}>
              <Table
                rowKey="name"
                size="small"
                pagination={false}
                columns={shareColumns('平台')}
                dataSource={d.platforms || []}
                data-testid="detail-platforms"
              />
            </Col>
          </Row>
          <Card size="small" title="最近 20 次">
            {Array.isArray(d.latest) ? (
              <Table
                rowKey="id"
                size="small"
                pagination={false}
                tableLayout="fixed"
                columns={latestColumns}
                dataSource={d.latest}
                data-testid="detail-latest"
              />
            ) : (
              <Text type="secondary">观察员不能查看单台设备的上报内容</Text>
            )}
          </Card>
        </div>
      )}
      <DeviceTimeline
        deviceId={device ? device.id : ''}
        mark={device ? device.mark : null}
        open={device !== null}
        onClose={() => setDevice(null)}
      />
    </Drawer>
  );
}
