"""The measure calculator written in plain Python, step by step as its rules read: lists
of pairs and loops, numpy where the rules name it. The benchmarks time it against the
extension module and check that both give the same results (not part of the package).
"""
import copy
import math
import traceback

import numpy as np
import pandas as pd

from orvana.mod.quillon.modules.vxcelery_utils.daybook import getAllTradeDays

MEASURES = [
    ("standard", "calculateStandard"), ("win_rate", "calculateWinRate"),
    ("benchmark_win_rate", "calculateBenchmarkWinRate"), ("annual_yield", "calculateAnnualizedReturns"),
    ("max_drawdown", "calculateMaxDrawdown"), ("alpha", "calculateAlpha"),
    ("win_loss_ratio", "calculateAssetWinLossRatio"), ("beta", "calculateBeta"),
    ("sharpe_ratio", "calculateSharpeRatio"), ("information_ratio", "calculateInformationRatio"),
    ("volatility", "calculateVolatility"), ("benchmark_volatility", "calculateBenchmarkVolatility"),
    ("max_volatility", "calculateMaxVolatility"), ("trade_times", "calculateTradeTimes"),
    ("win_times", "calculateWinTimes"), ("loss_times", "calculateLossTimes"),
    ("average_loss_yield", "calculateAverageLossYield"), ("average_win_yield", "calculateAverageWinYield"),
    ("average_win_loss_ratio", "calculateAverageWinLossRatio"), ("top5Win_ratio", "calculateTopPercentIncomeRatio"),
    ("beta+", "calculateDualBeta"), ("beta-", "calculateDualBeta"), ("alpha+", "calculateDualAlpha"),
    ("alpha-", "calculateDualAlpha"), ("treynor_ratio", "calculateTreynorRatio"),
    ("kelly_score", "calculateKellyScore"), ("calmar_ratio", "calculateCalmarRatio"),
    ("benchmark_annual_yield", "calculateBenchAnnuaReturns"), ("benchmark_yield", "calculateBenchYield"),
    ("yield", "calculateYield"), ("tracking_error", "calculateTrackingError"),
    ("downside_risk", "calculateDownsideRisk"), ("sortino", "calculateSortino"),
    ("average_yield", "calculateAverageYield"), ("average_extra_yield", "calculateAverage_Extra_Yield"),
    ("exceed_annual_yield", "calcExceedAnnualYield"), ("stock_score", "calculateStockScore"),
    ("futures_score", "calculateFuturesScore"),
]


class PlainGaugebook(object):
    def __init__(self, price_function):
        self.index_code_list = []
        self.market_ratio_dict = {}
        self.market_price_dict = {}
        self.market_price_list = []
        self.market_ratio_list = []
        self.date_list = []
        self.market_ratio_dict_dict = {}
        self.market_price_dict_dict = {}
        self.market_price_list_dict = {}
        self.market_ratio_list_dict = {}
        self.date_list_dict = {}
        self.hq_api = price_function
        self.fq = "post"
        self.calendarDays = None
        self.risk_free_rate = 0.0325
        self.measure_list = [key for key, _ in MEASURES]
        self.measure_function = {key: getattr(self, name) for key, name in MEASURES}

    # ---- index data --------------------------------------------------------------------
    def load(self, start_date_str, end_date_str, index_code):
        self.index_code_list = [index_code]
        for code in self.index_code_list:
            frame = self.hq_api(code, start_date=start_date_str, end_date=end_date_str, fields=["close"],
                                fq=self.fq)["close"]
            trade_days = getAllTradeDays()
            self.market_ratio_dict, self.market_price_dict = {}, {}
            self.market_price_list, self.market_ratio_list, self.date_list = [], [], []
            for stamp, close in frame.items():
                day = stamp.strftime("%Y%m%d")
                if day in trade_days:
                    self.date_list.append(day)
                    self.market_price_dict[day] = close
                    self.market_price_list.append((day, close))
            for i in range(1, len(self.date_list)):
                prev, day = self.date_list[i - 1], self.date_list[i]
                ratio = (self.market_price_dict[day] - self.market_price_dict[prev]) * 1.0 / self.market_price_dict[prev]
                self.market_ratio_dict[day] = ratio
                self.market_ratio_list.append((day, ratio))
            self.market_price_dict_dict[code] = self.market_price_dict
            self.market_ratio_dict_dict[code] = self.market_ratio_dict
            self.market_price_list_dict[code] = self.market_price_list
            self.market_ratio_list_dict[code] = self.market_ratio_list
            self.date_list_dict[code] = self.date_list
        return True, "load ok"

    def checkAndPreIndexOk(self, code):
        if code not in self.date_list_dict:
            return False
        self.market_price_dict = self.market_price_dict_dict[code]
        self.market_ratio_dict = self.market_ratio_dict_dict[code]
        self.market_price_list = self.market_price_list_dict[code]
        self.market_ratio_list = self.market_ratio_list_dict[code]
        self.date_list = self.date_list_dict[code]
        return True

    def filterItemList(self, value_list, white_dates):
        return [(date, value) for date, value in value_list if date in white_dates]

    def modValueList(self, value_list):
        target = [x[0] for x in value_list]
        common = set(target) & set(self.date_list)
        if len(common) == len(target) and len(common) == len(self.date_list):
            return value_list
        self.market_price_list = self.filterItemList(self.market_price_list, common)
        self.market_ratio_list = self.filterItemList(self.market_ratio_list, common)
        mod = self.filterItemList(value_list, common)
        self.date_list = sorted(common)
        return mod

    # ---- the batch ---------------------------------------------------------------------
    def batchMeasure(self, value_list, white_list=(), black_list=(), measure_dict=None):
        measure_list = [k for k in (white_list or self.measure_list) if k not in black_list]
        result = {}
        for code in self.index_code_list:
            if not self.checkAndPreIndexOk(code):
                continue
            curve = self.modValueList(value_list)
            memo = {} if measure_dict is None else copy.deepcopy(measure_dict)
            for key in measure_list:
                if key in black_list or key in memo:
                    continue
                self.measure_function[key](curve, measure_dict=memo)
            out = {}
            for key, value in memo.items():
                if key in measure_list:
                    try:
                        out[key] = None if math.isnan(value) or math.isinf(value) else float("%.4f" % value)
                    except Exception:
                        out[key] = None
            result[code] = out
            result[None] = out
        return True, result

    # ---- series ------------------------------------------------------------------------
    def getShouyiList(self, value_list, ratio=True, measure_dict=None):
        try:
            key = "RatioList" if ratio else "DetaList"
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            out = []
            for i in range(1, len(value_list)):
                _, value = value_list[i]
                _, prev = value_list[i - 1]
                out.append((value - prev) * 1.0 / prev if ratio else value - prev)
            if measure_dict is not None:
                measure_dict[key] = out
            return True, out
        except Exception:
            return False, traceback.format_exc()

    def getDeltaShouyiList(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "DeltaShouyiList" in measure_dict:
                return True, measure_dict["DeltaShouyiList"]
            flag, ratios = self.getShouyiList(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getShouyiList error"
            index = [x[1] for x in self.market_ratio_list]
            delta = (np.array(ratios) - np.array(index)).tolist()
            if measure_dict is not None:
                measure_dict["DeltaShouyiList"] = delta
            return True, delta
        except Exception:
            return False, traceback.format_exc()

    def countCalendarDays(self, start_date, end_date):
        try:
            if self.calendarDays is not None:
                return True, self.calendarDays
            days = getAllTradeDays()
            if start_date not in days:
                days.append(start_date)
            if end_date not in days:
                days.append(end_date)
            days.sort()
            days = days[days.index(start_date):days.index(end_date)]
            if len(days) == 0:
                return False, "no trading days"
            self.calendarDays = len(days)
            return True, self.calendarDays
        except Exception:
            return False, traceback.format_exc()

    # ---- returns -----------------------------------------------------------------------
    def calculateYield(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "yield" in measure_dict:
                return True, measure_dict["yield"]
            measure_dict = {} if measure_dict is None else measure_dict
            last, first = float(value_list[-1][1]), float(value_list[0][1])
            result = (last - first) / first
            if len(value_list) <= 1:
                result = 0.0
            measure_dict["yield"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    @staticmethod
    def _annualise(base, days):
        exponent = 250.0 / days
        if base < 0 and exponent != math.floor(exponent):
            return float("nan")
        return base ** exponent - 1

    def calculateAnnualizedReturns(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "annual_yield" in measure_dict:
                return True, measure_dict["annual_yield"]
            measure_dict = {} if measure_dict is None else measure_dict
            if len(value_list) <= 1:
                measure_dict["annual_yield"] = 0.0
                return True, 0.0
            flag, total = self.calculateYield(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getcalculateYield error"
            flag, days = self.countCalendarDays(value_list[0][0], value_list[-1][0])
            if flag is False:
                return False, "getTradeDays error"
            result = self._annualise(1 + total, days)
            measure_dict["annual_yield"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateBenchYield(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "benchmark_yield" in measure_dict:
                return True, measure_dict["benchmark_yield"]
            measure_dict = {} if measure_dict is None else measure_dict
            front = self.market_price_list[0][1]
            result = (float(self.market_price_list[-1][1]) - front) / front
            if len(self.market_price_list) == 1:
                result = 0.0
            measure_dict["benchmark_yield"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateBenchAnnuaReturns(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "benchmark_annual_yield" in measure_dict:
                return True, measure_dict["benchmark_annual_yield"]
            measure_dict = {} if measure_dict is None else measure_dict
            prices = self.market_price_list
            if len(prices) <= 1:
                measure_dict["benchmark_annual_yield"] = 0.0
                return True, 0.0
            flag, total = self.calculateBenchYield(prices, measure_dict=measure_dict)
            if flag is False:
                return False, "getBenchYield error"
            flag, days = self.countCalendarDays(prices[0][0], prices[-1][0])
            if flag is False:
                return False, "getTradeDays error"
            result = self._annualise(1 + total, days)
            measure_dict["benchmark_annual_yield"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def _mean_of(self, key, series, failure, value_list, measure_dict):
        try:
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            flag, values = series(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, failure
            result = np.mean(values) if len(values) else np.float64("nan")
            if measure_dict is not None:
                measure_dict[key] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateAverageYield(self, value_list, measure_dict=None):
        return self._mean_of("average_yield", self.getShouyiList, "getShouyiList error", value_list, measure_dict)

    def calculateAverage_Extra_Yield(self, value_list, measure_dict=None):
        return self._mean_of("average_extra_yield", self.getDeltaShouyiList, "get getDeltaShouyiList error",
                             value_list, measure_dict)

    def calcExceedAnnualYield(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "exceed_annual_yield" in measure_dict:
                return True, measure_dict["exceed_annual_yield"]
            measure_dict = {} if measure_dict is None else measure_dict
            if len(value_list) <= 1:
                measure_dict["exceed_annual_yield"] = 0.0
                return True, 0.0
            flag, own = self.calculateYield(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getcalculateYield error"
            flag, bench = self.calculateBenchYield(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getBenchYield error"
            flag, days = self.countCalendarDays(value_list[0][0], value_list[-1][0])
            if flag is False:
                return False, "getTradeDays error"
            result = self._annualise(1 + own - bench, days)
            measure_dict["exceed_annual_yield"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateWinRate(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "win_rate" in measure_dict:
                return True, measure_dict["win_rate"]
            flag, ratios = self.getShouyiList(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getShouyiList error"
            wins = [x for x in ratios if x > 0]
            if len(ratios) == 0:
                return False, "no shouyi list"
            result = len(wins) / (len(ratios) + 0.001)
            if measure_dict is not None:
                measure_dict["win_rate"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateBenchmarkWinRate(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "benchmark_win_rate" in measure_dict:
                return True, measure_dict["benchmark_win_rate"]
            flag, delta = self.getDeltaShouyiList(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getDeltaShouyiList error"
            if len(delta) == 0:
                return False, "no delta shouyi list"
            result = len([x for x in delta if x > 0]) * 1.0 / len(delta)
            if measure_dict is not None:
                measure_dict["benchmark_win_rate"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateMaxDrawdown(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "max_drawdown" in measure_dict:
                return True, measure_dict["max_drawdown"]
            values = [x[1] for x in value_list]
            peak = values[0]
            drawdowns = []
            for value in values:
                if value > peak:
                    peak = value
                drawdowns.append(1 - value * 1.0 / peak)
            result = np.max(drawdowns)
            if measure_dict is not None:
                measure_dict["max_drawdown"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateCalmarRatio(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "calmar_ratio" in measure_dict:
                return True, measure_dict["calmar_ratio"]
            flag, annual = self.calculateAnnualizedReturns(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "calculateAnnualizedReturns error"
            flag, drawdown = self.calculateMaxDrawdown(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "calculateMaxDrawdown error"
            with np.errstate(all="ignore"):
                result = annual * 1.0 / drawdown
            if measure_dict is not None:
                measure_dict["calmar_ratio"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateKellyScore(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "kelly_score" in measure_dict:
                return True, measure_dict["kelly_score"]
            flag, p = self.calculateWinRate(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "calculateWinRate error"
            flag, b = self.calculateAverageWinLossRatio(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "calculateAverageWinLossRatio error"
            if b == 0:
                return False, None
            result = p - (1 - p) * 1.0 / b
            if measure_dict is not None:
                measure_dict["kelly_score"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateTopPercentIncomeRatio(self, value_list, percent=0.05, measure_dict=None):
        try:
            key = "top5Win_ratio" if percent > 0 else "Low5WinRatio"
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            flag, ratios = self.getShouyiList(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getShouyiList error"
            if percent > 0:
                side = sorted([x for x in ratios if x > 0], reverse=True)
            else:
                side = sorted([x for x in ratios if x <= 0])
            total = sum(side)
            if len(side) == 0 or total == 0:
                return False, "No Trade list"
            k = min(int(len(side) * abs(percent)), len(side) - 1)
            result = sum(side[:k + 1]) * 100.0 / total
            if measure_dict is not None:
                measure_dict[key] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    # ---- trade statistics --------------------------------------------------------------
    def _statistic(self, key, ratio, measure, value_list, measure_dict):
        try:
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            flag, series = self.getShouyiList(value_list, ratio=ratio, measure_dict=measure_dict)
            if flag is False:
                return False, "getShouyiList error"
            result = measure(series)
            if measure_dict is not None:
                measure_dict[key] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    @staticmethod
    def _mean(values):
        return np.mean(values) if len(values) else np.float64("nan")

    def calculateWinTimes(self, value_list, measure_dict=None):
        return self._statistic("win_times", False, lambda s: len([x for x in s if x > 0]), value_list, measure_dict)

    def calculateLossTimes(self, value_list, measure_dict=None):
        return self._statistic("loss_times", False, lambda s: len([x for x in s if x <= 0]), value_list,
                               measure_dict)

    def calculateTradeTimes(self, value_list, measure_dict=None):
        if measure_dict is not None and "trade_times" in measure_dict:
            return True, measure_dict["trade_times"]
        result = len(value_list) - 1
        if measure_dict is not None:
            measure_dict["trade_times"] = result
        return True, result

    def calculateAverageLossYield(self, value_list, measure_dict=None):
        return self._statistic("average_loss_yield", True, lambda s: self._mean([x for x in s if x <= 0]),
                               value_list, measure_dict)

    def calculateAverageWinYield(self, value_list, measure_dict=None):
        return self._statistic("average_win_yield", True, lambda s: self._mean([x for x in s if x > 0]),
                               value_list, measure_dict)

    def calculateAssetWinLossRatio(self, value_list, measure_dict=None):
        def ratio(series):
            won = sum([x for x in series if x > 0], 0.0)
            lost = abs(sum([x for x in series if x <= 0], 0.0))
            return won * 1.0 / (lost + 0.001)
        return self._statistic("win_loss_ratio", False, ratio, value_list, measure_dict)

    def calculateAverageWinLossRatio(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "average_win_loss_ratio" in measure_dict:
                return True, measure_dict["average_win_loss_ratio"]
            flag, win = self.calculateAverageWinYield(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "calculateAverageWinYield error"
            flag, lose = self.calculateAverageLossYield(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "calculateAverageLossYield error"
            result = win * 1.0 / (abs(lose) + 0.000001)
            if measure_dict is not None:
                measure_dict["average_win_loss_ratio"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    # ---- risk --------------------------------------------------------------------------
    def calculateStandard(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "standard" in measure_dict:
                return True, measure_dict["standard"]
            flag, delta = self.getDeltaShouyiList(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "get getDeltaShouyiList error"
            result = np.std(delta) if len(delta) else np.float64("nan")
            if measure_dict is not None:
                measure_dict["standard"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def _excess(self, value_list):
        excess = []
        for i in range(1, len(value_list)):
            date, value = value_list[i]
            prev = value_list[i - 1][1]
            excess.append((value - prev) * 1.0 / prev - self.market_ratio_dict[date])
        flag, _ = self.countCalendarDays(value_list[0][0], value_list[-1][0])
        return flag, np.array(excess)

    def calculateInformationRatio(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "information_ratio" in measure_dict:
                return True, measure_dict["information_ratio"]
            flag, excess = self._excess(value_list)
            if flag is False:
                return False, "no trading days"
            with np.errstate(all="ignore"):
                result = excess.mean() * 250 * 1.0 / (excess.std() * 15.811388300841896)
            if measure_dict is not None:
                measure_dict["information_ratio"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateTrackingError(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "tracking_error" in measure_dict:
                return True, measure_dict["tracking_error"]
            flag, excess = self._excess(value_list)
            if flag is False:
                return False, "no trading days"
            result = excess.std() * 15.811388300841896
            if measure_dict is not None:
                measure_dict["tracking_error"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateDownsideRisk(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "downside_risk" in measure_dict:
                return True, measure_dict["downside_risk"]
            n, s = 0, 0
            for i in range(1, len(value_list)):
                date, value = value_list[i]
                prev = value_list[i - 1][1]
                r = (value - prev) * 1.0 / prev
                n += 1
                m = self.market_ratio_dict[date]
                if r < m:
                    s += (r - m) * (r - m)
            result = math.sqrt(250 * s / n)
            if measure_dict is not None:
                measure_dict["downside_risk"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateSortino(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "sortino" in measure_dict:
                return True, measure_dict["sortino"]
            flag, annual = self.calculateAnnualizedReturns(value_list, measure_dict)
            if flag is False:
                return False, "getAnnualYield error"
            rate = self.risk_free_rate
            flag, risk = self.calculateDownsideRisk(value_list, measure_dict)
            if flag is False:
                return False, "getdownside_risk error"
            result = (annual - rate) / risk
            if measure_dict is not None:
                measure_dict["sortino"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def _beta_meta(self, market, own):
        try:
            with np.errstate(all="ignore"):
                covariance = np.cov(np.array([market, own]))[0][1] if len(market) > 1 else np.float64("nan")
                variance = np.var(market, ddof=1) if len(market) > 1 else np.float64("nan")
                return True, covariance * 1.0 / variance
        except Exception:
            return False, None

    def calculateBeta(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "beta" in measure_dict:
                return True, measure_dict["beta"]
            own, market = [], []
            for i in range(1, len(value_list)):
                date, value = value_list[i]
                _, prev = value_list[i - 1]
                own.append((value - prev) * 1.0 / prev)
                market.append(self.market_ratio_dict[date])
            flag, beta = self._beta_meta(market, own)
            if flag is False:
                return False, "__calculateBetaMeta error"
            if measure_dict is not None:
                measure_dict["beta"] = beta
            return True, beta
        except Exception:
            return False, None

    def _split(self, value_list, own_value):
        own, days = {}, []
        for i in range(1, len(value_list)):
            date, value = value_list[i]
            own[date] = own_value(i, value)
            days.append((date, self.market_ratio_dict[date]))
        mean = np.mean(np.array([x[1] for x in days])) if days else float("nan")
        return own, [x for x in days if x[1] > mean], [x for x in days if x[1] <= mean]

    def calculateDualBeta(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "beta+" in measure_dict and "beta-" in measure_dict:
                return True, (measure_dict["beta+"], measure_dict["beta-"])
            own, up, down = self._split(
                value_list, lambda i, value: (value - value_list[i - 1][1]) * 1.0 / value_list[i - 1][1])
            betas = []
            for side in (up, down):
                flag, beta = self._beta_meta([x[1] for x in side], [own[x[0]] for x in side])
                if flag is False:
                    return False, None
                betas.append(beta)
            if measure_dict is not None:
                measure_dict["beta+"], measure_dict["beta-"] = betas
            return True, tuple(betas)
        except Exception:
            return False, None

    def calculateDualAlpha(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "alpha+" in measure_dict and "alpha-" in measure_dict:
                return True, (measure_dict["alpha+"], measure_dict["alpha-"])
            own, up, down = self._split(value_list, lambda i, value: value)
            alphas = []
            for side in (up, down):
                side = sorted(side, key=lambda x: x[0])
                flag, alpha = self.calculateAlpha(value_list=[(x[0], own[x[0]]) for x in side],
                                                  market_value_list=[(x[0], self.market_price_dict[x[0]])
                                                                     for x in side])
                if flag is False:
                    return False, None
                alphas.append(alpha)
            if measure_dict is not None:
                measure_dict["alpha+"], measure_dict["alpha-"] = alphas
            return True, tuple(alphas)
        except Exception:
            return False, traceback.format_exc()

    def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
        try:
            if market_value_list is None:
                market_value_list = self.market_price_list
            if measure_dict is not None and "alpha" in measure_dict:
                return True, measure_dict["alpha"]
            flag, ra = self.calculateAnnualizedReturns(value_list, measure_dict)
            if flag is False:
                return False, "calculateAnnualizedReturns error"
            flag, rm = self.calculateAnnualizedReturns(market_value_list)
            if flag is False:
                return False, "calculateAnnualizedReturns error"
            flag, beta = self.calculateBeta(value_list, measure_dict)
            if flag is False:
                return False, "calculateBeta error"
            rf = self.risk_free_rate
            result = ra - (rf + (rm - rf) * beta)
            if measure_dict is not None:
                measure_dict["alpha"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateTreynorRatio(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "treynor_ratio" in measure_dict:
                return True, measure_dict["treynor_ratio"]
            flag, annual = self.calculateAnnualizedReturns(value_list, measure_dict)
            if flag is False:
                return False, "calculateAnnualizedReturns error"
            flag, beta = self.calculateBeta(value_list, measure_dict)
            if flag is False:
                return False, beta
            with np.errstate(all="ignore"):
                result = (annual - self.risk_free_rate) * 1.0 / beta
            if measure_dict is not None:
                measure_dict["treynor_ratio"] = result
            return True, result
        except Exception:
            return False, None

    @staticmethod
    def _volatility(ratios):
        mean = np.mean(ratios) if len(ratios) else float("nan")
        s = 0
        for r in ratios:
            s += (r - mean) * (r - mean)
        if len(ratios) <= 1:
            return 0.0
        return math.sqrt(s * 1.0 / (len(ratios) - 1)) * 15.811388300841896

    def calculateVolatility(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "volatility" in measure_dict:
                return True, measure_dict["volatility"]
            flag, ratios = self.getShouyiList(value_list, measure_dict=measure_dict)
            if flag is False:
                return False, "getShouyiList error"
            result = self._volatility(ratios)
            if measure_dict is not None:
                measure_dict["volatility"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateBenchmarkVolatility(self, value_list, measure_dict=None):
        if measure_dict is not None and "benchmark_volatility" in measure_dict:
            return True, measure_dict["benchmark_volatility"]
        result = self._volatility([x[1] for x in self.market_ratio_list])
        if measure_dict is not None:
            measure_dict["benchmark_volatility"] = result
        return True, result

    def calculateMaxVolatility(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "max_volatility" in measure_dict:
                return True, measure_dict["max_volatility"]
            values = [x[1] for x in value_list]
            with np.errstate(all="ignore"):
                result = (np.max(values) - np.min(values)) / np.min(values)
            if measure_dict is not None:
                measure_dict["max_volatility"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateSharpeRatio(self, value_list, measure_dict=None):
        try:
            if measure_dict is not None and "sharpe_ratio" in measure_dict:
                return True, measure_dict["sharpe_ratio"]
            flag, vol = self.calculateVolatility(value_list)
            if flag is False:
                return False, "calculateVolatility error"
            flag, annual = self.calculateAnnualizedReturns(value_list)
            if flag is False:
                return False, "calculateAnnualizedReturns error"
            result = (annual - self.risk_free_rate) * 1.0 / vol
            if measure_dict is not None:
                measure_dict["sharpe_ratio"] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def _score(self, key, parts, combine, value_list, measure_dict):
        try:
            if measure_dict is not None and key in measure_dict:
                return True, measure_dict[key]
            values = []
            for calculator, failure in parts:
                flag, value = calculator(value_list)
                if flag is False:
                    return False, failure
                values.append(value)
            result = combine(*values)
            if measure_dict is not None:
                measure_dict[key] = result
            return True, result
        except Exception:
            return False, traceback.format_exc()

    def calculateStockScore(self, value_list, measure_dict=None):
        parts = [(self.calculateSharpeRatio, "calculateSharpeRatio error"), (self.calculateYield, "calculateYield error"),
                 (self.calculateBenchYield, "calculateBenchYield error"),
                 (self.calculateVolatility, "calculateVolatility error"),
                 (self.calculateMaxDrawdown, "calculateMaxDrawdown error")]
        return self._score("stock_score", parts,
                           lambda s, y, b, v, d: s * 0.3 + (y - b) * 0.3 + v * 0.15 + d * 0.25, value_list,
                           measure_dict)

    def calculateFuturesScore(self, value_list, measure_dict=None):
        parts = [(self.calculateSharpeRatio, "calculateSharpeRatio error"),
                 (self.calculateAnnualizedReturns, "calculateAnnualizedReturns error"),
                 (self.calculateMaxDrawdown, "calculateMaxDrawdown error")]
        return self._score("futures_score", parts, lambda s, a, d: s * 0.4 + a * 0.4 + d * 0.2, value_list,
                           measure_dict)


def plain_frame(closes):
    """A price function over one close series, for PlainGaugebook and Gaugebook alike."""
    def get_price(symbol, start_date=None, end_date=None, fields=None, fq=None):
        return pd.DataFrame({"close": closes})
    return get_price
