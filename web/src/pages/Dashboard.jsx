// Overview page: demo data, filters, device and event figures, error table, trend chart and
// cohort retention.
import { useCallback, useEffect, useState } from 'react';
import { App, Button, Card, Col, DatePicker, Flex, Popconfirm, Row, Select, Space, Statistic, Table, Tooltip, Typography } from 'antd';
import { del, errorText, get, post } from '../api/client';
import { ExportButton } from '../components/ExportButton';
import { ErrorDetail } from '../components/ErrorDetail';
import { HelpTitle } from '../components/HelpTitle';
import { SourceSelect, VersionSelect } from '../components/Filters';
import { Timestamp } from '../components/Timestamp';
import { TrendChart } from '../components/TrendChart';
import { ZoneHint } from '../components/ZoneHint';
import { useAdmin } from '../lib/admin';
import { cacheNote, figure } from '../lib/overview';
import { cohortRows, retentionCell } from '../lib/retention';
import { isSuperAdmin } from '../lib/roles';
import { todayIn } from '../lib/time';
import { useZone } from '../lib/zone';

const DEVICE_FIGURES = [
  ['total_devices', '累计设备', '历史累计上报过的去重设备数（匿名 device_id）。'],
  ['new_today', '今日新增', '今日首次出现的新设备数。'],
  ['online_now', '当前在线', '最近 120 秒内有心跳的设备数（实时，不走缓存；心跳无平台信息，始终含测试设备）。'],
  ['active_today', '今日启动设备', '今日启动过游戏的设备数。'],
];

const SERIES = [
  { value: 'new_devices', label: '新增设备' },
  { value: 'events', label: '事件量' },
  { value: 'active_devices', label: '启动设备' },
];

const ERROR_COLUMNS = [
  { title: '类型', dataIndex: 'type', width: 140, ellipsis: true },
  {
    title: '消息',
    dataIndex: 'msg',
    ellipsis: { showTitle: false },
    render: (msg) => (
      <Tooltip title={msg} placement="topLeft">
        <span>{msg}</span>
      </Tooltip>
    ),
  },
  { title: '场景', dataIndex: 'scene', width: 120, ellipsis: true },
  { title: '会话数', dataIndex: 'sessions', width: 80 },
  { title: '设备数', dataIndex: 'devices', width: 80 },
  { title: '版本', dataIndex: 'versions', width: 140, ellipsis: true },
  {
    title: '最后出现',
    dataIndex: 'last_seen',
    width: 110,
    render: (v) => <Timestamp value={v} format="MM-DD HH:mm" />,
  },
];

const RETENTION_PERIODS = [
  { value: 7, label: '近 7 天' },
  { value: 30, label: '近 30 天' },
  { value: 90, label: '近 90 天' },
];

const retentionColumn = (key, title) => ({
  title,
  dataIndex: key,
  width: 110,
  render: (cell, row) => {
    const text = retentionCell(cell, row.new_devices);
    return text && text !== '-' ? (
      <Tooltip title={`${cell.active} / ${row.new_devices} 台`}>
        <span>{text}</span>
      </Tooltip>
    ) : (
      text
    );
  },
});

const RETENTION_COLUMNS = [
  { title: '首日', dataIndex: 'date', width: 120 },
  { title: '新增设备', dataIndex: 'new_devices', width: 100 },
  retentionColumn('d1', '次日留存'),
  retentionColumn('d7', '7 日留存'),
  retentionColumn('d30', '30 日留存'),
];

const list = (d) => (Array.isArray(d) ? d : []);

export default function Dashboard() {
  const zone = useZone();
  const admin = useAdmin();
  const { message } = App.useApp();
  const [version, setVersion] = useState('');
  const [source, setSource] = useState('player');
  const [overview, setOverview] = useState(null);
  const [errors, setErrors] = useState([]);
  const [errorsLoading, setErrorsLoading] = useState(false);
  const [errorFp, setErrorFp] = useState(null);
  const [series, setSeries] = useState('new_devices');
  const [range, setRange] = useState(() => {
    const today = todayIn(zone);
    return [today.subtract(30, 'day'), today];
  });
  const [points, setPoints] = useState([]);
  const [chartLoading, setChartLoading] = useState(false);
  const [retentionDays, setRetentionDays] = useState(30);
  const [cohorts, setCohorts] = useState([]);
  const [cohortsLoading, setCohortsLoading] = useState(false);
  const [reload, setReload] = useState(0);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    get('/dashboard/overview', { source, version })
      .then((d) => live && setOverview(d && typeof d === 'object' ? d : null))
      .catch(() => live && setOverview(null));
    return () => {
      live = false;
    };
  }, [source, version, reload]);

  useEffect(() => {
    let live = true;
    setErrorsLoading(true);
    get('/dashboard/errors', { days: 7, source, version })
      .then((d) => live && setErrors(list(d)))
      .catch(() => live && setErrors([]))
      .finally(() => live && setErrorsLoading(false));
    return () => {
      live = false;
    };
  }, [source, version]);

  const start = range && range[0] ? range[0].format('YYYY-MM-DD') : '';
  const end = range && range[1] ? range[1].format('YYYY-MM-DD') : '';
  useEffect(() => {
    if (!start || !end) {
      setPoints([]);
      return undefined;
    }
    let live = true;
    setChartLoading(true);
    get('/dashboard/chart', { type: series, period: 'daily', start, end, source, version })
      .then((d) => live && setPoints(list(d && d.points)))
      .catch(() => live && setPoints([]))
      .finally(() => live && setChartLoading(false));
    return () => {
      live = false;
    };
  }, [series, start, end, source, version, reload]);

  useEffect(() => {
    let live = true;
    setCohortsLoading(true);
    get('/dashboard/retention', { days: retentionDays, source, version })
      .then((d) => live && setCohorts(cohortRows(d)))
      .catch(() => live && setCohorts([]))
      .finally(() => live && setCohortsLoading(false));
    return () => {
      live = false;
    };
  }, [retentionDays, source, version, reload]);

  const seed = useCallback(async () => {
    setBusy(true);
    try {
      const r = (await post('/demo-data')) || {};
      message.success(
        `演示数据已生成（${r.devices} 设备 / ${r.events} 事件 / ${r.feedbacks} 反馈），将于 ${r.purge_at} 自动清除`,
      );
      setReload((n) => n + 1);
    } catch (err) {
      message.error(errorText(err, '生成演示数据失败'));
    } finally {
      setBusy(false);
    }
  }, [message]);

  const purge = useCallback(async () => {
    setBusy(true);
    try {
      await del('/demo-data');
      message.success('演示数据已清除');
      setReload((n) => n + 1);
    } catch (err) {
      message.error(errorText(err, '清除演示数据失败'));
    } finally {
      setBusy(false);
    }
  }, [message]);

  const o = overview || {};
  const top = list(o.top_events);
  const note = overview ? cacheNote(o.cache_ttl) : '';

  return (
    <Space orientation="vertical" size={16} style={{ width: '100%' }}>
      <Flex justify="space-between" align="center" wrap gap={12}>
        <Space wrap>
          {isSuperAdmin(admin.role) && (
            <>
              <Popconfirm
                title="生成一批带 demo- 标记的假数据（设备/活跃/事件/反馈），24 小时后自动清除。确定？"
                okText="生成"
                cancelText="取消"
                onConfirm={seed}
                styles={{ root: { maxWidth: 360 } }}
              >
                <Button type="primary" loading={busy}>
                  生成演示数据
                </Button>
              </Popconfirm>
              <Button onClick={purge} disabled={busy}>
                清除演示数据
              </Button>
            </>
          )}
        </Space>
        <Space wrap>
          <VersionSelect value={version} onChange={setVersion} />
          <SourceSelect value={source} onChange={setSource} />
          <ZoneHint />
        </Space>
      </Flex>

      <Row gutter={[16, 16]}>
        <Col xs={24} xl={12}>
          <Card title="设备概览" style={{ height: '100%' }} data-testid="card-devices">
            <Row gutter={[16, 16]}>
              {DEVICE_FIGURES.map(([key, title, help]) => (
                <Col span={12} key={key}>
                  <Statistic title={<HelpTitle title={title} help={help} />} value={figure(o[key])} />
                </Col>
              ))}
            </Row>
          </Card>
        </Col>
        <Col xs={24} md={8} xl={4}>
          <Card title={<HelpTitle title="今日事件" help="今日收到的埋点事件总条数。" />} style={{ height: '100%' }}>
            <Statistic value={figure(o.events_today)} data-testid="events-today" />
          </Card>
        </Col>
        <Col xs={24} md={16} xl={8}>
          <Card
            title={<HelpTitle title="今日 Top 事件" help="今日事件按名称计数 Top 10。" />}
            style={{ height: '100%' }}
            data-testid="card-top-events"
          >
            {top.length === 0 ? (
              <Typography.Text type="secondary">今日暂无事件</Typography.Text>
            ) : (
              top.map((e) => (
                <Flex key={e.name} justify="space-between" gap={8} style={{ padding: '2px 0' }}>
                  <Typography.Text ellipsis={{ tooltip: e.name }} style={{ flex: 1, minWidth: 0 }}>
                    {e.name}
                  </Typography.Text>
                  <Typography.Text strong style={{ flex: 'none' }}>
                    {e.count}
                  </Typography.Text>
                </Flex>
              ))
            )}
          </Card>
        </Col>
      </Row>
      {note && (
        <Typography.Text type="secondary" data-testid="cache-note">
          {note}
        </Typography.Text>
      )}

      <Card
        title={
          <HelpTitle
            title="错误榜（近 7 天）"
            help="最近 7 天 client_error 按指纹聚合，按命中会话数排序（同一会话内同错误只计一次）。点击一行查看该错误近 30 天的详情。"
          />
        }
        data-testid="card-errors"
        extra={
          <ExportButton
            path="/dashboard/errors/export"
            params={{ days: 7, source, version }}
            fallbackName="errors.csv"
            testId="export-errors"
          />
        }
      >
        <Table
          rowKey="fp"
          columns={ERROR_COLUMNS}
          dataSource={errors}
          loading={errorsLoading}
          pagination={false}
          size="small"
          tableLayout="fixed"
          scroll={{ x: 900 }}
          locale={{ emptyText: '该范围内没有错误上报' }}
          onRow={(row) => ({ onClick: () => setErrorFp(row.fp), style: { cursor: 'pointer' } })}
        />
      </Card>
      <ErrorDetail fp={errorFp} source={source} version={version} onClose={() => setErrorFp(null)} />

      <Card
        title="趋势图"
        data-testid="card-chart"
        extra={
          <Space wrap>
            <Select value={series} onChange={setSeries} options={SERIES} style={{ width: 120 }} aria-label="指标" />
            <DatePicker.RangePicker value={range} onChange={setRange} allowClear={false} />
          </Space>
        }
      >
        <div style={{ opacity: chartLoading ? 0.5 : 1 }}>
          <TrendChart points={points} />
        </div>
      </Card>

      <Card
        title={
          <HelpTitle
            title="新增留存"
            help="每天的新增设备在之后第 1、7、30 天（业务时区的日历日，只看恰好那一天）再次启动的比例；那一天还没到时留空，当天的数字会随当天增长。"
          />
        }
        data-testid="card-retention"
        extra={
          <Space wrap>
            <Select
              value={retentionDays}
              onChange={setRetentionDays}
              options={RETENTION_PERIODS}
              style={{ width: 110 }}
              aria-label="留存范围"
            />
            <ExportButton
              path="/dashboard/retention/export"
              params={{ days: retentionDays, source, version }}
              fallbackName="retention.csv"
              testId="export-retention"
            />
          </Space>
        }
      >
        <Table
          rowKey="date"
          columns={RETENTION_COLUMNS}
          dataSource={cohorts}
          loading={cohortsLoading}
          pagination={{ pageSize: 10, hideOnSinglePage: true, showSizeChanger: false }}
          size="small"
          scroll={{ x: 560 }}
          locale={{ emptyText: '暂无数据' }}
        />
      </Card>
    </Space>
  );
}
